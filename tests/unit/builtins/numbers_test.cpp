/*
 * Runs the arithmetic, comparison and text-parsing builtins on small tables of inputs and checks
 * the value and type of the datum that comes out. A call uses up one reference to each input, so a
 * test adds a reference to any input it wants to read afterwards and releases the outputs it
 * receives. Much of the checking is about identity: small Whole Numbers and the Yes and No values
 * are single datums shared by the program, so the tests compare pointers as well as values to show
 * that a result is never written into a datum someone else holds.
 */
#include <cmath>
#include <limits>

#include "builtins/core.h"
#include "builtins/numbers.h"
#include "builtins_test_support.h"
#include "runtime/pool_test_hooks.h"
#include "values/scalar.h"

namespace {

using numbers_test = builtin_fixture;

struct whole_case {
    builtin_fn fn;
    int32_t a, b, expected;
};

// Results keep the low 32 bits: 65536 * 65536 is 2 to the power 32, whose low half is 0, and
// 2147483647 + 1 comes round to INT32_MIN. Division drops the fraction towards zero, so -7 / 2
// gives -3, where rounding down would give -4.
TEST_F(numbers_test, whole_arithmetic_wraps_and_truncates) {
    const whole_case cases[] = {
        {whole_add, 2147483647, 1, INT32_MIN},
        {whole_subtract, INT32_MIN, 1, 2147483647},
        {whole_multiply, 65536, 65536, 0},
        {whole_multiply, -3, 7, -21},
        {whole_divide, -7, 2, -3},
        {whole_divide, 7, -2, -3},
        {whole_divide, INT32_MIN, 1, INT32_MIN},
        {whole_add, -5, 3, -2},
    };
    for (const whole_case& c : cases) {
        datum* out = call1(c.fn, {whole(c.a), whole(c.b)});
        EXPECT_EQ(out->company->type_id, WHOLE_NUMBER_ID);
        EXPECT_EQ(out->c.integers.num_a, c.expected) << c.a << " " << c.b;
        release_ref(out);
    }
}

TEST_F(numbers_test, whole_result_leaves_a_shared_input_unchanged) {
    datum* a = whole(40);
    // The call takes one reference and the test keeps this one, so the datum has another holder
    // during the addition and the 42 has to go into a different datum.
    add_ref(a);
    datum* out = call1(whole_add, {a, whole(2)});
    EXPECT_EQ(out->c.integers.num_a, 42);
    EXPECT_EQ(a->c.integers.num_a, 40);
    EXPECT_NE(out, a);
    release_ref(out);
    release_ref(a);
}

// The shared range's edges: a number inside it is the program's one datum, outside no pool slot is saved.
TEST_F(numbers_test, small_numbers_are_made_once_and_never_counted) {
    // Both ends of the range belong to it, so each end is paired with its neighbour one step
    // outside.
    struct { int32_t value; bool shared; } cases[] = {
        {SHARED_WHOLE_MIN - 1, false}, {SHARED_WHOLE_MIN, true}, {0, true},           {SHARED_WHOLE_MAX, true},
        {SHARED_WHOLE_MAX + 1, false}, {INT32_MIN, false},       {INT32_MAX, false},
    };
    for (const auto& c : cases) {
        datum* first = new_whole_number(c.value, prog);
        datum* second = new_whole_number(c.value, prog);
        EXPECT_EQ(first->c.integers.num_a, c.value);
        EXPECT_EQ(first->company, &prog->companylist[WHOLE_NUMBER_ID]);
        // Asking twice for one value gives the same pointer exactly when the value is in the
        // shared range; outside it, two separate datums come back.
        EXPECT_EQ(first == second, c.shared) << c.value;
        EXPECT_EQ(is_shared_forever(first), c.shared) << c.value;
        EXPECT_EQ(datum_pool_block_of(first) == nullptr, c.shared) << c.value;
        EXPECT_NE(is_unshared(first), c.shared) << c.value;
        // One add and two releases take away one reference on balance. A shared datum's count must
        // not move at all, while an unshared one gives up its only reference here.
        int32_t count = first->ref_count.load();
        add_ref(first);
        release_ref(first);
        release_ref(first);
        // Only a shared datum may still be read at this point: the second release above let an
        // unshared one go.
        if (c.shared) {
            EXPECT_EQ(first->ref_count.load(), count) << c.value;
        }
        release_ref(second);
    }
}

// Inputs held elsewhere too (as a constant is): a result is never written into a shared value, whether it is a
// shared value itself or falls just outside the range.
TEST_F(numbers_test, arithmetic_on_shared_numbers_leaves_every_other_holder_alone) {
    struct { builtin_fn fn; int32_t a, b, expected; bool shared; } cases[] = {
        {whole_add, 5, 7, 12, true},
        {whole_add, SHARED_WHOLE_MAX - 1, 1, SHARED_WHOLE_MAX, true},
        {whole_add, SHARED_WHOLE_MAX, 1, SHARED_WHOLE_MAX + 1, false},
        {whole_subtract, SHARED_WHOLE_MIN + 1, 1, SHARED_WHOLE_MIN, true},
        {whole_subtract, SHARED_WHOLE_MIN, 1, SHARED_WHOLE_MIN - 1, false},
        {whole_multiply, 1000, 3, 3000, false},
        {whole_divide, 1000, 1000, 1, true},
    };
    for (const auto& c : cases) {
        datum* a = new_whole_number(c.a, prog);
        datum* b = new_whole_number(c.b, prog);
        // The added references leave the test holding both inputs, so they can be read after the
        // call has used up its own.
        datum* out = call1(c.fn, {add_ref(a), add_ref(b)});
        EXPECT_EQ(out->c.integers.num_a, c.expected) << c.a << " " << c.b;
        EXPECT_EQ(out->company, a->company);
        EXPECT_EQ(is_shared_forever(out), c.shared) << c.expected;
        if (c.shared) {
            // Equal value is not enough for a result in the range: 5 + 7 must be the very datum
            // that any other request for 12 gets.
            EXPECT_EQ(out, new_whole_number(c.expected, prog));
        }
        EXPECT_EQ(a->c.integers.num_a, c.a);
        EXPECT_EQ(b->c.integers.num_a, c.b);
        // Asks for the input's value afresh: had 5 + 7 been written into the shared 5, this
        // request would now give 12.
        EXPECT_EQ(new_whole_number(c.a, prog)->c.integers.num_a, c.a);
        for (datum* d : {out, a, b}) release_ref(d);
    }
    // a fresh input that only this call holds still carries a result outside the range
    datum* big = whole(5000);
    datum* out = call1(whole_add, {big, whole(1)});
    // The sole reference went in with the input and came back with the result, in the same datum,
    // so the single release below covers both.
    EXPECT_EQ(out, big);
    EXPECT_EQ(out->c.integers.num_a, 5001);
    release_ref(out);
}

TEST_F(numbers_test, yes_and_no_are_one_datum_each_and_copy_on_write_copies_them) {
    datum* yes = new_yes_no(true, prog);
    datum* no = new_yes_no(false, prog);
    EXPECT_TRUE(is_shared_forever(yes));
    EXPECT_TRUE(is_shared_forever(no));
    EXPECT_EQ(call1(whole_less, {whole(1), whole(2)}), yes);
    EXPECT_EQ(call1(whole_equal, {whole(1), whole(2)}), no);
    EXPECT_EQ(call1(real_greater, {real(2.0), real(1.0)}), yes);
    // The condition's own datum comes out on the first output for Yes, and the second output stays
    // null.
    std::vector<datum*> branches = call(builtin_if, {new_yes_no(true, prog)}, 2);
    EXPECT_EQ(branches[0], yes);
    EXPECT_EQ(branches[1], nullptr);

    // A copy of a shared value is a new datum with one holder, which may be changed in place.
    // Writing 0 into the shared Yes itself would turn every Yes in the program into a No.
    datum* mine = copy_datum(new_yes_no(true, prog), 0);
    ASSERT_NE(mine, yes);
    EXPECT_TRUE(is_unshared(mine));
    EXPECT_EQ(mine->company, yes->company);
    mine->c.integers.num_a = 0;
    EXPECT_EQ(yes->c.integers.num_a, 1);
    EXPECT_EQ(no->c.integers.num_a, 0);
    release_ref(mine);
}

// INT32_MIN / -1 would be 2147483648, one more than a Whole Number can hold, and C++ leaves that
// division undefined just as it does division by 0. Both stop with a message that names the
// operands, instead of wrapping as the other operations do.
TEST_F(numbers_test, whole_division_by_zero_and_overflow_are_fatal_and_named) {
    struct { int32_t a, b; const char* message; } cases[] = {
        {5, 0, "Error: Worker /@Whole Number was asked to divide 5 by 0\n"},
        {INT32_MIN, -1,
         "Error: Worker /@Whole Number: -2147483648 / -1 is outside the range of a Whole Number\n"},
    };
    for (const auto& c : cases) {
        // Starts at 0 so that the negative code checked below can only have come from the call.
        int32_t code = 0;
        ::testing::internal::CaptureStdout();
        std::vector<datum*> out = call(whole_divide, {whole(c.a), whole(c.b)}, 2, &code);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
        EXPECT_LT(code, 0);
        EXPECT_EQ(out[0], nullptr);
        EXPECT_EQ(out[1], nullptr);
    }
}

TEST_F(numbers_test, whole_comparisons_give_yes_no_also_for_one_datum_on_both_inputs) {
    struct { builtin_fn fn; int32_t a, b; bool yes; } cases[] = {
        {whole_equal, 5, 5, true},  {whole_equal, 5, 6, false},        {whole_greater, -1, -2, true},
        {whole_greater, 2, 2, false}, {whole_less, INT32_MIN, 0, true}, {whole_less, 3, 2, false},
    };
    for (const auto& c : cases) {
        datum* out = call1(c.fn, {whole(c.a), whole(c.b)});
        EXPECT_EQ(out->company->type_id, YES_NO_ID);
        EXPECT_EQ(out->c.integers.num_a, c.yes ? 1 : 0);
        release_ref(out);
    }
    datum* five = whole(5);
    // One datum stands at both inputs and each input uses up a reference, so two are needed.
    add_ref(five);
    datum* out = call1(whole_equal, {five, five});
    EXPECT_EQ(out->c.integers.num_a, 1);
    release_ref(out);
}

// Leading space and a sign are accepted and reading stops at the first character that is not a
// digit, so " 42abc" gives 42 and text without a number gives 0. Values out of range stop at the
// nearest limit, even for the 23-digit text that would not fit in 64 bits either.
TEST_F(numbers_test, whole_from_text_reads_decimal_with_saturation) {
    struct { const char* text; int32_t expected; } cases[] = {
        {" 42abc", 42}, {"abc", 0},        {"99999999999", 2147483647}, {"-99999999999", INT32_MIN},
        {"+17", 17},    {"-2147483648", INT32_MIN}, {"", 0},          {"99999999999999999999999", 2147483647},
    };
    for (const auto& c : cases) {
        datum* out = call1(whole_from_string, {str(c.text)});
        EXPECT_EQ(out->company->type_id, WHOLE_NUMBER_ID);
        EXPECT_EQ(out->c.integers.num_a, c.expected) << c.text;
        release_ref(out);
    }
}

// Each byte shifts the value by four bits, and one that is not a hex digit counts as a 0 digit:
// "1G" is 1 * 16 + 0 = 16, and the x in "0x1F" adds only a leading zero. With nine digits the
// first is pushed out, so "123456789" reads as 0x23456789.
TEST_F(numbers_test, from_hex_counts_every_byte_and_keeps_the_last_eight_digits) {
    // The text is a std::string with a given length so that a zero byte can stand inside it. Its
    // literal is split in two because "\02" would be read as one octal escape.
    struct { std::string text; int32_t expected; } cases[] = {
        {"ff", 255},      {"FFFFFFFF", -1}, {"0x1F", 31}, {"1G", 16}, {"123456789", 591751049},
        {"", 0},          {std::string("1\0" "2", 3), 0x102},
    };
    for (const auto& c : cases) {
        datum* out = call1(whole_from_hex, {str(c.text)});
        EXPECT_EQ(out->c.integers.num_a, c.expected) << c.text;
        release_ref(out);
    }
}

// The longest leading number counts and the rest is ignored: "1E-2xyz" gives 0.01, and "x1", which
// starts with none, gives 0.
TEST_F(numbers_test, real_from_text_reads_like_atof) {
    struct { const char* text; double expected; } cases[] = {
        {"2.5e3", 2500.0}, {"-.5", -0.5}, {"x1", 0.0}, {"  7", 7.0}, {"1E-2xyz", 0.01},
    };
    for (const auto& c : cases) {
        datum* out = call1(real_from_string, {str(c.text)});
        EXPECT_EQ(out->company->type_id, REAL_NUMBER_ID);
        EXPECT_DOUBLE_EQ(out->c.real, c.expected) << c.text;
        release_ref(out);
    }
}

TEST_F(numbers_test, real_arithmetic_and_comparisons_follow_ieee) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    datum* out = call1(real_divide, {real(1.0), real(0.0)});
    EXPECT_EQ(out->c.real, inf);
    release_ref(out);
    out = call1(real_divide, {real(-1.0), real(0.0)});
    EXPECT_EQ(out->c.real, -inf);
    release_ref(out);
    out = call1(real_divide, {real(0.0), real(0.0)});
    // NaN is unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(out->c.real));
    release_ref(out);
    // These operands and results are exact in binary, so plain equality is enough.
    out = call1(real_add, {real(0.5), real(0.25)});
    EXPECT_EQ(out->c.real, 0.75);
    release_ref(out);
    out = call1(real_subtract, {real(0.5), real(2.0)});
    EXPECT_EQ(out->c.real, -1.5);
    release_ref(out);

    // A comparison with NaN on either side gives No, so a No from real_less does not mean that the
    // first number is greater or equal. The two zeros count as equal although their signs differ.
    struct { builtin_fn fn; double a, b; bool yes; } comparisons[] = {
        {real_equal, nan, nan, false}, {real_greater, nan, 1.0, false}, {real_less, nan, 1.0, false},
        {real_less, 1.0, nan, false},  {real_equal, 2.0, 2.0, true},    {real_greater, 2.0, 1.0, true},
        {real_less, -inf, 0.0, true},  {real_equal, 0.0, -0.0, true},
    };
    for (const auto& c : comparisons) {
        datum* yes = call1(c.fn, {real(c.a), real(c.b)});
        EXPECT_EQ(yes->company->type_id, YES_NO_ID);
        EXPECT_EQ(yes->c.integers.num_a, c.yes ? 1 : 0) << c.a << " " << c.b;
        release_ref(yes);
    }
}

}  // namespace
