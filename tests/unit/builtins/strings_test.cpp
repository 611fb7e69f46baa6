/*
 * Calls the functions behind the String workers directly, on values built by the fixture, and
 * checks the text, length, company and identity of what comes back. A worker uses up the
 * references it is given and leaves its outputs in the same slots, so a test that wants to look at
 * an input afterwards takes a second reference first. That second reference also makes the value
 * shared, which decides whether a worker may change it in place. raw_fixture adds a company of
 * plain byte rooms for the workers that copy record bytes. The last group gives Strings a false
 * length to reach the size limit without using the memory.
 */
#include <limits>

#include "builtins_test_support.h"

namespace {

using strings_test = builtin_fixture;

TEST_F(strings_test, numbers_and_yes_no_convert_to_text) {
    // INT32_MIN has no positive counterpart in 32 bits, so a conversion that negates the number
    // before writing its digits would fail on it.
    struct { int32_t value; const char* text; } wholes[] = {
        {0, "0"}, {7, "7"}, {-45, "-45"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"},
    };
    for (const auto& c : wholes) {
        datum* out = call1(string_from_whole, {whole(c.value)});
        EXPECT_EQ(out->company->type_id, STRING_ID);
        EXPECT_EQ(text_of(out), c.text);
        release_ref(out);
    }
    // Six decimals are always written, negative zero keeps its sign, and 1e20 needs 28 characters,
    // so the room for the text must not be sized for ordinary numbers only.
    struct { double value; const char* text; } reals[] = {
        {2.5, "2.500000"},        {1.0 / 3.0, "0.333333"}, {-0.0, "-0.000000"},
        {1e20, "100000000000000000000.000000"}, {-0.125, "-0.125000"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : reals) {
        datum* out = call1(string_from_real, {real(c.value)});
        EXPECT_EQ(text_of(out), c.text);
        // len counts the closing zero: "2.500000" has 8 characters and a len of 9.
        EXPECT_EQ(out->c.generic.len, static_cast<int32_t>(std::strlen(c.text)) + 1);
        release_ref(out);
    }
    for (bool yes : {true, false}) {
        datum* out = call1(string_from_yes_no, {yes_no(yes)});
        EXPECT_EQ(text_of(out), yes ? "Yes" : "No");
        release_ref(out);
    }
}

TEST_F(strings_test, comparisons_stop_at_the_first_zero_byte) {
    // Bytes compare as unsigned values: "\xff" is 255 and so not less than "a", which is 97.
    // Compared as signed chars it would be -1 and come first.
    struct { builtin_fn fn; std::string a, b; bool yes; } cases[] = {
        {string_equal, "ab", "ab", true},
        {string_equal, "ab", std::string("ab\0cd", 5), true},
        {string_equal, "ab", "abc", false},
        {string_less, "B", "a", true},
        {string_less, "ab", "abc", true},
        {string_greater, "abc", "ab", true},
        {string_greater, "a", "a", false},
        {string_less, "\xff", "a", false},
    };
    for (const auto& c : cases) {
        datum* out = call1(c.fn, {str(c.a), str(c.b)});
        EXPECT_EQ(out->company->type_id, YES_NO_ID);
        EXPECT_EQ(out->c.integers.num_a, c.yes ? 1 : 0) << c.a << " / " << c.b;
        release_ref(out);
    }
}

TEST_F(strings_test, append_joins_all_bytes) {
    // Two empty texts still need their closing zero, so the len is 0 + 0 + 1 = 1.
    datum* out = call1(kvl_append, {str(""), str("")});
    EXPECT_EQ(out->c.generic.len, 1);
    EXPECT_EQ(static_cast<char*>(out->c.generic.data)[0], 0);
    release_ref(out);
    out = call1(kvl_append, {str(std::string("a\0b", 3)), str("cd")});
    EXPECT_EQ(text_of(out), std::string("a\0bcd", 5));
    release_ref(out);
    // One String stands in both inputs. Each input uses up a reference, so the second one is taken
    // here; the worker must not overwrite the first operand while it still has to read the same
    // bytes as the second.
    datum* same = str("xy");
    add_ref(same);
    out = call1(kvl_append, {same, same});
    EXPECT_EQ(text_of(out), "xyxy");
    release_ref(out);
}

TEST_F(strings_test, split_finds_every_place_of_the_delimiter) {
    // Matches are taken from left to right and do not overlap. After a partial match fails, the
    // search must resume one byte past its start: "aaab" by "aab" fails at 0 and matches at 1,
    // giving "a" and "". Empty text gives an empty List, not one empty piece, and an empty
    // delimiter never cuts.
    struct { std::string s, delimiter; std::vector<std::string> pieces; } cases[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"a,b,", ",", {"a", "b", ""}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"abc", "", {"abc"}},
        {"", "", {}},
        {"one  two", " ", {"one", "", "two"}},
        {"aXYbXY", "XY", {"a", "b", ""}},
        {"aXbXYc", "XY", {"aXb", "c"}},
        {"aXXYb", "XY", {"aX", "b"}},
        {"aaab", "aab", {"a", ""}},
        {"XYXY", "XY", {"", "", ""}},
    };
    for (const auto& c : cases) {
        datum* out = call1(string_split, {str(c.s), str(c.delimiter)});
        EXPECT_EQ(out->company->type_id, LIST_ID);
        EXPECT_EQ(texts_of(out), c.pieces) << c.s << " by " << c.delimiter;
        release_ref(out);
    }
}

TEST_F(strings_test, slice_cuts_at_n_read_as_unsigned) {
    // Read as unsigned, -1 is 4294967295. Like 9, that lies past the 5 bytes of "hello", so the
    // whole text goes to the first output and the second is empty.
    struct { int32_t n; const char* first; const char* rest; } cases[] = {
        {0, "", "hello"}, {2, "he", "llo"}, {5, "hello", ""}, {9, "hello", ""}, {-1, "hello", ""},
    };
    for (const auto& c : cases) {
        std::vector<datum*> out = call(string_slice, {str("hello"), whole(c.n)}, 2);
        EXPECT_EQ(text_of(out[0]), c.first) << c.n;
        EXPECT_EQ(text_of(out[1]), c.rest) << c.n;
        // The first part must have a closing zero of its own at the cut, where the original text
        // had its next character.
        EXPECT_EQ(static_cast<char*>(out[0]->c.generic.data)[out[0]->c.generic.len - 1], 0);
        release_ref(out[0]);
        release_ref(out[1]);
    }
    // With a second holder the cut may not be made in the String itself, or the holder here would
    // see "he" instead of "hello".
    datum* shared = str("hello");
    add_ref(shared);
    std::vector<datum*> out = call(string_slice, {shared, whole(2)}, 2);
    EXPECT_EQ(text_of(out[0]), "he");
    EXPECT_EQ(text_of(shared), "hello");
    release_ref(out[0]);
    release_ref(out[1]);
    release_ref(shared);
}

TEST_F(strings_test, reverse_copies_a_shared_string_and_turns_an_unshared_one_in_place) {
    datum* shared = str("abc");
    add_ref(shared);
    datum* out = call1(string_reverse, {shared});
    EXPECT_NE(out, shared);
    EXPECT_EQ(text_of(out), "cba");
    EXPECT_EQ(out->c.generic.len, 4);
    // Only the text bytes change places. If the closing zero took part, it would come first and
    // the result would read as empty to C functions.
    EXPECT_EQ(static_cast<char*>(out->c.generic.data)[3], 0);
    EXPECT_EQ(text_of(shared), "abc");
    release_ref(out);
    release_ref(shared);

    // With a single holder nobody else can see the change, so the same datum comes back.
    datum* alone = str("abcd");
    out = call1(string_reverse, {alone});
    EXPECT_EQ(out, alone);
    EXPECT_EQ(text_of(out), "dcba");
    release_ref(out);
    out = call1(string_reverse, {str("")});
    EXPECT_EQ(text_of(out), "");
    release_ref(out);
}

TEST_F(strings_test, put_byte_appends_the_low_eight_bits_and_length_counts_zero_bytes) {
    // 256 is 0x100, whose low eight bits are 0, so it appends the same byte as 0 does; -1 appends
    // 0xff.
    struct { int32_t byte; std::string expected; } cases[] = {
        {65, "aA"}, {256, std::string("a\0", 2)}, {-1, "a\xff"}, {0, std::string("a\0", 2)},
    };
    for (const auto& c : cases) {
        datum* out = call1(string_put_byte, {str("a"), whole(c.byte)});
        EXPECT_EQ(text_of(out), c.expected) << c.byte;
        EXPECT_EQ(static_cast<char*>(out->c.generic.data)[2], 0);
        // string_length uses up out, so out is not released again here. A zero byte that was put
        // in counts too: "a\0" has length 2.
        datum* length = call1(string_length, {out});
        EXPECT_EQ(length->company->type_id, WHOLE_NUMBER_ID);
        EXPECT_EQ(length->c.integers.num_a, 2);
        release_ref(length);
    }
}

// Adds a record company whose bytes can be copied raw: two ROOM_BYTE rooms of one byte each give a
// build_size of 2. Its rooms are added after the base SetUp, which must have made prog first.
struct raw_fixture : strings_test {
    company* pair = nullptr;  // a user company with two Byte rooms
    void SetUp() override {
        strings_test::SetUp();
        pair = create_company(prog, "Pair", 0, 2, 1);
        add_comp_room(pair, "first", -1, -1, ROOM_BYTE, ROOM_BYTE);
        add_comp_room(pair, "second", -1, -1, ROOM_BYTE, ROOM_BYTE);
    }
    // Gives an owned reference. It writes the two rooms straight into the record at offsets 0 and
    // 1, which fills the whole record.
    datum* new_pair(char a, char b) {
        datum* d = new_datum(pair, UNION_GENERIC, pair->build_size);
        static_cast<char*>(d->c.generic.data)[0] = a;
        static_cast<char*>(d->c.generic.data)[1] = b;
        return d;
    }
};

TEST_F(raw_fixture, put_raw_appends_the_record_bytes) {
    ASSERT_EQ(pair->build_size, 2);
    datum* out = call1(string_put_raw, {str(""), new_pair(65, 66)});
    EXPECT_EQ(text_of(out), "AB");
    release_ref(out);
    // The len of "yz" is 3, so x, y, z and a zero make 4 text bytes, and the result has its own
    // closing zero after them.
    out = call1(string_put_raw, {str("x"), str("yz")});
    EXPECT_EQ(text_of(out), std::string("xyz\0", 4)) << "a String gives its closing zero too";
    release_ref(out);
}

TEST_F(raw_fixture, get_raw_fills_a_private_record_and_keeps_the_rest) {
    datum* fresh = new_pair(0, 0);
    // The second reference makes the record shared, so Get Raw has to fill a copy. It takes 2 of
    // the 3 bytes and leaves "C" as the rest.
    add_ref(fresh);
    std::vector<datum*> out = call(string_get_raw, {str("ABC"), fresh}, 2);
    EXPECT_EQ(text_of(out[0]), "C");
    EXPECT_NE(out[1], fresh) << "the other holder keeps its record";
    EXPECT_EQ(static_cast<char*>(out[1]->c.generic.data)[0], 65);
    EXPECT_EQ(static_cast<char*>(out[1]->c.generic.data)[1], 66);
    EXPECT_EQ(static_cast<char*>(fresh->c.generic.data)[0], 0);
    release_ref(out[0]);
    release_ref(out[1]);
    release_ref(fresh);
}

TEST_F(raw_fixture, get_raw_copies_only_the_bytes_the_string_has) {
    // One byte is there for a record of two: the first room becomes 'A' and the second keeps its
    // 9.
    std::vector<datum*> out = call(string_get_raw, {str("A"), new_pair(7, 9)}, 2);
    EXPECT_EQ(text_of(out[0]), "");
    EXPECT_EQ(static_cast<char*>(out[1]->c.generic.data)[0], 'A');
    EXPECT_EQ(static_cast<char*>(out[1]->c.generic.data)[1], 9);
    release_ref(out[0]);
    release_ref(out[1]);

    // The target "ab" has a len of 3 but takes only 2 bytes, so "llo" is left. Filling all 3 would
    // overwrite its closing zero.
    out = call(string_get_raw, {str("hello"), str("ab")}, 2);
    EXPECT_EQ(text_of(out[0]), "llo");
    EXPECT_EQ(text_of(out[1]), "he") << "a String keeps its closing zero";
    release_ref(out[0]);
    release_ref(out[1]);
}

TEST_F(raw_fixture, raw_operations_refuse_values_that_are_not_byte_records) {
    company* holder = create_company(prog, "Holder", 0, 1, 1);
    // A ROOM_DATUM room holds a pointer to a counted value. Copying raw bytes over it would put an
    // arbitrary pointer there, and copying it out would duplicate a reference nobody counted.
    add_comp_room(holder, "value", -1, -1, ROOM_DATUM, ROOM_DATUM);
    datum* object = new_datum(holder, UNION_GENERIC, holder->build_size);
    // Clears the record so that the room holds a null pointer when the datum is released.
    std::memset(object->c.generic.data, 0, static_cast<size_t>(holder->build_size));
    struct { builtin_fn fn; datum* r; const char* message; } cases[] = {
        {string_put_raw, whole(3), "Error: Worker Put Raw@String cannot take the bytes of a Whole Number\n"},
        {string_get_raw, whole(3), "Error: Worker Get Raw@String cannot fill a Whole Number with bytes\n"},
        {string_get_raw, new_list(prog), "Error: Worker Get Raw@String cannot fill a List with bytes\n"},
        {string_get_raw, object, "Error: Worker Get Raw@String cannot fill a Holder with bytes\n"},
    };
    for (const auto& c : cases) {
        int32_t code = 0;
        ::testing::internal::CaptureStdout();
        // The text is 8 bytes long, as many as a pointer takes on a 64-bit platform, so a missing
        // refusal would replace the whole room.
        std::vector<datum*> out = call(c.fn, {str("abcdefgh"), c.r}, 2, &code);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
        EXPECT_LT(code, 0);
        // A refusal releases both inputs and leaves null in their slots, so there is nothing to
        // release here.
        EXPECT_EQ(out[0], nullptr);
        EXPECT_EQ(out[1], nullptr);
    }
}

TEST_F(strings_test, make_string_takes_the_text_up_to_a_zero_for_a_negative_length) {
    // A negative length stops at the first zero: 3 bytes and the closing zero make a len of 4. The
    // length 7 below takes the bytes past the inner zero as well.
    datum* s = make_string("abc\0def", -1, prog);
    EXPECT_EQ(s->c.generic.len, 4);
    EXPECT_EQ(text_of(s), "abc");
    release_ref(s);
    s = make_string("abc\0def", 7, prog);
    EXPECT_EQ(text_of(s), std::string("abc\0def", 7));
    release_ref(s);
}

}  // namespace

namespace {

// A String that says it holds `length` bytes but owns a small block: the length checks must refuse before any byte
// is read or any memory is asked for. Owned reference.
datum* claiming_length(builtin_fixture& f, int64_t length) {
    datum* s = f.str("small");
    // The stored len includes the closing zero, hence the + 1. For STRING_MAX_LENGTH that gives
    // 2147483647, the largest value the cast can keep.
    datum_set_len(s, static_cast<int32_t>(length + 1));
    return s;
}

TEST_F(strings_test, results_longer_than_a_string_can_hold_are_refused_before_use) {
    constexpr int64_t MAX = STRING_MAX_LENGTH;
    // Each sum passes the limit, the first by two and the others by one. 2^30 + 2^30 is
    // 2147483648, which no longer fits in int32_t, so the check must add in 64 bits. For Put Raw,
    // 1073741823 text bytes and 1073741824 raw bytes make 2147483647.
    struct {
        builtin_fn fn;
        int64_t first, second;  // the claimed text lengths; -1: a Whole Number 65 instead
        const char* message;
    } cases[] = {
        {kvl_append, int64_t{1} << 30, int64_t{1} << 30,
         "Error: Worker Append@String would make a String of 2147483648 bytes, more than the 2147483646 a String can "
         "hold\n"},
        {kvl_append, MAX, 1,
         "Error: Worker Append@String would make a String of 2147483647 bytes, more than the 2147483646 a String can "
         "hold\n"},
        // the raw bytes of a String include its closing zero
        {string_put_raw, (int64_t{1} << 30) - 1, (int64_t{1} << 30) - 1,
         "Error: Worker Put Raw@String would make a String of 2147483647 bytes, more than the 2147483646 a String can "
         "hold\n"},
        {string_put_byte, MAX, -1,
         "Error: Worker Put Byte@String would make a String of 2147483647 bytes, more than the 2147483646 a String can "
         "hold\n"},
    };
    for (const auto& c : cases) {
        datum* params[2] = {claiming_length(*this, c.first),
                            c.second < 0 ? whole(65) : claiming_length(*this, c.second)};
        ::testing::internal::CaptureStdout();
        int32_t code = c.fn(params, &ctx);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
        EXPECT_LT(code, 0);
        // The inputs are given up even though no result was made.
        EXPECT_EQ(params[0], nullptr);
        EXPECT_EQ(params[1], nullptr);
    }
}

}  // namespace
