// Whole Number (signed 32 bits, wrapping) and Real Number (IEEE double) methods.
#include "builtins/numbers.h"

#include <climits>
#include <cstdlib>
#include <functional>

#include "builtins/family.h"
#include "engine/exec_context.h"
#include "model/program.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

// Takes over both inputs; params[0] becomes the result in input 0's company (input 0 itself when no value made
// once holds it).
void whole_result(datum** params, int32_t value) {
    // The number arrives already worked out, so input 1 can go before the result is made.
    release_ref(params[1]);
    params[1] = nullptr;
    params[0] = with_whole_value(params[0], value);
}

// Takes over both inputs. The result is a private copy of input 0 with its number replaced, so it
// keeps input 0's company, and other holders of input 0 still see the old number.
void real_result(datum** params, double value) {
    release_ref(params[1]);
    params[1] = nullptr;
    datum* out = copy_datum(params[0], 0);
    out->c.real = value;
    params[0] = out;
}

// These four borrow the inputs, so they must run before whole_result or real_result, which take
// the inputs over.
int32_t whole_a(datum** params) { return params[0]->c.integers.num_a; }
int32_t whole_b(datum** params) { return params[1]->c.integers.num_a; }
double real_a(datum** params) { return params[0]->c.real; }
double real_b(datum** params) { return params[1]->c.real; }

// The comparisons of both number companies: Read gives an input's number, Test compares two. Takes over both
// inputs; params[0] becomes a new Yes No.
template <auto Read, typename Test>
int32_t compare_numbers(datum** params, exec_context* ctx) {
    // Both numbers are read before either input is released, as a release may free the value.
    bool yes = Test{}(Read(params[0]), Read(params[1]));
    release_ref(params[0]);
    release_ref(params[1]);
    params[1] = nullptr;
    params[0] = new_yes_no(yes, context_program(ctx));
    return 0;
}

int32_t whole_of(const datum* d) { return d->c.integers.num_a; }
double real_of(const datum* d) { return d->c.real; }

// Two's complement wrap-around without signed overflow.
int32_t wrap(uint32_t bits) { return static_cast<int32_t>(bits); }

// Either case gives the same digit: 'b' and 'B' are both 11.
int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

int32_t whole_from_string(datum** params, exec_context* ctx) {
    datum* text = params[0];
    // strtoll skips leading white space, takes an optional sign and stops at the first byte that
    // is no digit: "12abc" gives 12, and text without a number gives 0.
    long long value = std::strtoll(string_c_text(text), nullptr, 10);
    // Too large a number stops at the nearest limit instead of wrapping: "3000000000" gives
    // 2147483647. Text beyond even a long long ends at the same limits, because strtoll itself
    // returns its largest or smallest value then.
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    release_ref(text);
    params[0] = new_whole_number(static_cast<int32_t>(value), context_program(ctx));
    return 0;
}

// Every byte before the closing zero counts as a digit, the others as 0; only the last eight digits stay.
int32_t whole_from_hex(datum** params, exec_context* ctx) {
    datum* text = params[0];
    uint32_t value = 0;
    // Each step moves the digits up by four bits, and the unsigned shift drops what leaves the
    // top. "1F" goes 1, then 16 + 15 = 31; "0x10" gives 16, since the x counts as a 0; "FFFFFFFF"
    // wraps to -1.
    for (char c : string_text(text))
        value = (value << 4) + static_cast<uint32_t>(hex_digit_value(static_cast<unsigned char>(c)));
    release_ref(text);
    params[0] = new_whole_number(wrap(value), context_program(ctx));
    return 0;
}

int32_t whole_equal(datum** params, exec_context* ctx) {
    return compare_numbers<whole_of, std::equal_to<>>(params, ctx);
}

int32_t whole_greater(datum** params, exec_context* ctx) {
    return compare_numbers<whole_of, std::greater<>>(params, ctx);
}

int32_t whole_less(datum** params, exec_context* ctx) {
    compare_whole_less(params, context_program(ctx));
    return 0;
}

int32_t whole_add(datum** params, exec_context*) {
    add_whole_numbers(params);
    return 0;
}

int32_t whole_subtract(datum** params, exec_context*) {
    subtract_whole_numbers(params);
    return 0;
}

int32_t whole_multiply(datum** params, exec_context*) {
    // Unsigned factors make an overflow well defined: 2147483647 * 2 is 4294967294, which wraps to
    // -2.
    uint32_t a = static_cast<uint32_t>(whole_a(params)), b = static_cast<uint32_t>(whole_b(params));
    whole_result(params, wrap(a * b));
    return 0;
}

int32_t whole_divide(datum** params, exec_context*) {
    int32_t a = whole_a(params), b = whole_b(params);
    if (b == 0) return report_bad_argument(params, 2, "Error: Worker /@Whole Number was asked to divide %d by 0\n", a);
    // The quotient would be 2147483648, one more than the largest Whole Number. In C++ this
    // division is undefined and can trap, so it is caught before it runs.
    if (a == INT32_MIN && b == -1) {
        return report_bad_argument(params, 2,
                                   "Error: Worker /@Whole Number: %d / %d is outside the range of a Whole Number\n", a,
                                   b);
    }
    whole_result(params, a / b);  // C++ division truncates toward zero
    return 0;
}

int32_t real_from_string(datum** params, exec_context* ctx) {
    datum* text = params[0];
    // Text that starts with no number gives 0, and whatever follows the number is ignored.
    double value = std::strtod(string_c_text(text), nullptr);
    release_ref(text);
    params[0] = new_real_number(value, context_program(ctx));
    return 0;
}

// The comparison is exact, with no tolerance: 0.1 + 0.2 does not equal 0.3, and a NaN does not
// equal even itself.
int32_t real_equal(datum** params, exec_context* ctx) {
    return compare_numbers<real_of, std::equal_to<>>(params, ctx);
}

int32_t real_greater(datum** params, exec_context* ctx) {
    return compare_numbers<real_of, std::greater<>>(params, ctx);
}

int32_t real_less(datum** params, exec_context* ctx) { return compare_numbers<real_of, std::less<>>(params, ctx); }

int32_t real_add(datum** params, exec_context*) {
    real_result(params, real_a(params) + real_b(params));
    return 0;
}

int32_t real_subtract(datum** params, exec_context*) {
    real_result(params, real_a(params) - real_b(params));
    return 0;
}

int32_t real_divide(datum** params, exec_context*) {
    // Division by zero is no error here, unlike in whole_divide: 1 / 0 gives infinity and 0 / 0 a
    // NaN.
    real_result(params, real_a(params) / real_b(params));
    return 0;
}

namespace {

constexpr uint16_t W = WHOLE_NUMBER_ID;
constexpr uint16_t R = REAL_NUMBER_ID;

// The methods read the payload without checking its kind, so the types listed in a row must fit
// the union member its function reads.
constexpr builtin_row WHOLE_NUMBER_ROWS[] = {
    {"<String@Whole Number", 1, 1, 0, whole_from_string, {STRING_ID}},
    {"From Hex@Whole Number", 1, 1, 0, whole_from_hex, {STRING_ID}},
    {"=@Whole Number", 2, 1, 0, whole_equal, {W, W}},
    {">@Whole Number", 2, 1, 0, whole_greater, {W, W}},
    {"<@Whole Number", 2, 1, 0, whole_less, {W, W}},
    {"+@Whole Number", 2, 1, 0, whole_add, {W, W}},
    {"-@Whole Number", 2, 1, 0, whole_subtract, {W, W}},
    {"*@Whole Number", 2, 1, 0, whole_multiply, {W, W}},
    {"/@Whole Number", 2, 1, 0, whole_divide, {W, W}},
};

constexpr builtin_row REAL_NUMBER_ROWS[] = {
    {"<String@Real Number", 1, 1, 0, real_from_string, {STRING_ID}},
    {"=@Real Number", 2, 1, 0, real_equal, {R, R}},
    {">@Real Number", 2, 1, 0, real_greater, {R, R}},
    {"<@Real Number", 2, 1, 0, real_less, {R, R}},
    {"+@Real Number", 2, 1, 0, real_add, {R, R}},
    {"-@Real Number", 2, 1, 0, real_subtract, {R, R}},
    {"/@Real Number", 2, 1, 0, real_divide, {R, R}},
};

}  // namespace

void register_whole_numbers(program* prog) {
    create_builtin_company(prog, "Whole Number", 6, 0);
    register_rows(prog, WHOLE_NUMBER_ROWS);
    // the methods whose work a run on one thread does in line
    for_each_def(prog, [](worker_def* def) {
        // A custom worker's implementation holds a body, not a function to compare.
        if (def->type & TYPE_CUSTOM) return;
        builtin_fn fn = def->implementation.function;
        // The loop visits the definitions of the whole program, so methods are recognised by
        // function address; it must follow register_rows, which adds them. A function that matches
        // none gets 0, which leaves its flags as they were.
        uint16_t in_line = fn == whole_add ? IN_LINE_WHOLE_ADD
                           : fn == whole_subtract ? IN_LINE_WHOLE_SUBTRACT
                           : fn == whole_less ? IN_LINE_WHOLE_LESS : 0;
        def->flags = static_cast<uint16_t>(def->flags | in_line);
    });
}

// No definition gets an in-line flag here, so real_add and real_subtract are not marked as their
// Whole Number counterparts are.
void register_real_numbers(program* prog) {
    create_builtin_company(prog, "Real Number", 6, 0);
    register_rows(prog, REAL_NUMBER_ROWS);
}
