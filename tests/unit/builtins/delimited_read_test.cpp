// The delimited read shared by Files and Net Clients, over a source that hands out its bytes in chunks of a chosen
// size (512 as a File does, 1 as a socket read byte by byte would) and checks how the scan takes them.
#include "builtins/delimited_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "builtins_test_support.h"

namespace {

// A byte source in memory. Peek copies bytes without moving the offset and consume moves it, so
// offset tells exactly how much a scan has taken.
struct chunked_source {
    std::string bytes;
    int32_t chunk;
    size_t offset = 0;
    // Size of the latest peek, which is the most that the next consume may take.
    int32_t last_peek = 0;
    int32_t fail_after = -1;  // offset at which the source fails instead of ending, -1 for never
    bool over_consumed = false;

    static int32_t peek(void* state, char* buf, int32_t max) {
        auto* s = static_cast<chunked_source*>(state);
        // Failure is -1, distinct from the 0 that a source at its end returns.
        if (s->fail_after >= 0 && s->offset >= static_cast<size_t>(s->fail_after)) return -1;
        // The smallest of the caller's room, the chunk size and the bytes left: with 6 bytes,
        // chunk 4 and offset 4, a peek gives 2.
        size_t n = std::min({static_cast<size_t>(max), static_cast<size_t>(s->chunk), s->bytes.size() - s->offset});
        memcpy(buf, s->bytes.data() + s->offset, n);
        s->last_peek = static_cast<int32_t>(n);
        return s->last_peek;
    }
    static void consume(void* state, int32_t n) {
        auto* s = static_cast<chunked_source*>(state);
        if (n > s->last_peek) s->over_consumed = true;
        s->offset += static_cast<size_t>(n);
        // Set to zero so that a second consume without a new peek counts as taking too much.
        s->last_peek = 0;
    }
    // The returned source points back at this object, which must therefore stay in place while a
    // scan uses it.
    byte_source source() { return {peek, consume, this}; }
};

// Keeps the order of the texts, since a result names its winner by index. The value pointer is
// null because these scans only look at bytes.
std::vector<delimiter_pattern> patterns(const std::vector<std::string>& texts) {
    std::vector<delimiter_pattern> out;
    for (const std::string& t : texts) out.push_back({t, nullptr});
    return out;
}

// Expected outcome of one scan: data leaves out the delimiter, taken counts it, and winner is an
// index into delimiters or -1 when none was found.
struct scan_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> delimiters;
    delimited_end end;
    std::string data;
    int64_t taken;
    int32_t winner;
};

std::vector<scan_case> scan_cases() {
    // After 510 bytes, END fills offsets 510 to 512, so its last byte is the first one of the
    // second 512-byte block and taken is 513.
    std::string x510(510, 'x');
    // The overlap rows need a scan that falls back to a shorter match instead of starting afresh.
    // In "abababc", "ababc" fails at offset 4, but the "aba" ending there is already a new start,
    // so the match begins at 2 and data is "ab".
    return {
        {"line", "a\nb", {"\n"}, delimited_end::FOUND, "a", 2, 0},
        {"last_line", "b", {"\n"}, delimited_end::SOURCE_ENDED, "b", 1, -1},
        {"earliest_end_wins", "xab", {"ab", "b"}, delimited_end::FOUND, "x", 3, 0},
        {"first_of_equal_ends_wins", "xab", {"b", "ab"}, delimited_end::FOUND, "xa", 3, 0},
        {"earlier_end_beats_list_order", "abcd", {"bcd", "ab"}, delimited_end::FOUND, "", 2, 1},
        {"partial_match_restarts_inside", "aaab!", {"aab"}, delimited_end::FOUND, "a", 4, 0},
        {"overlapping_prefix", "abababc", {"ababc"}, delimited_end::FOUND, "ab", 7, 0},
        {"straddles_byte_512", x510 + "END" + "tail", {"END"}, delimited_end::FOUND, x510, 513, 0},
        {"byte_after_a_full_block", std::string(512, 'y') + "\n", {"\n"}, delimited_end::FOUND,
         std::string(512, 'y'), 513, 0},
        {"no_patterns_read_all", "a\nb", {}, delimited_end::SOURCE_ENDED, "a\nb", 3, -1},
        {"zero_byte_in_delimiter", std::string("ab\0cd", 5), {std::string("\0c", 2)}, delimited_end::FOUND, "ab", 4,
         0},
        {"empty_source", "", {"\n"}, delimited_end::SOURCE_ENDED, "", 0, -1},
    };
}

TEST(delimited_read, scan_cases_over_file_and_byte_sized_chunks) {
    for (const scan_case& c : scan_cases()) {
        // A chunk of 7 does not divide 512, so its boundaries fall elsewhere than those of the
        // other two sizes.
        for (int32_t chunk : {DELIMITED_BLOCK, 1, 7}) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            // A scan moves the offset, so each run needs a fresh source.
            chunked_source src{c.bytes, chunk};
            delimited_result r = read_delimited(patterns(c.delimiters), src.source(), INT32_MAX);
            EXPECT_EQ(r.end, c.end);
            EXPECT_EQ(r.data, c.data);
            EXPECT_EQ(r.taken, c.taken);
            EXPECT_EQ(r.winner, c.winner);
            // nothing after the occurrence left the source
            EXPECT_EQ(src.offset, static_cast<size_t>(c.taken));
            EXPECT_FALSE(src.over_consumed);
        }
    }
}

TEST(delimited_read, a_limit_leaves_the_rest_in_the_source) {
    chunked_source src{"abcdef", DELIMITED_BLOCK};
    delimited_result r = read_delimited(patterns({"\n"}), src.source(), 4);
    EXPECT_EQ(r.end, delimited_end::TOO_LONG);
    EXPECT_EQ(r.data, "abcd");
    // The limit was 4, so "ef" must still be there for a later read.
    EXPECT_EQ(src.offset, 4u);

    // a source that ends exactly at the limit has ended, it is not too long
    chunked_source exact{"abcd", 3};
    // Chunks of 3 deliver "abc" and then "d", so the limit and the end of the bytes coincide, and
    // the end has to win.
    EXPECT_EQ(read_delimited(patterns({"\n"}), exact.source(), 4).end, delimited_end::SOURCE_ENDED);
}

TEST(delimited_read, a_failing_source_keeps_what_it_gave) {
    chunked_source src{"abcdef", 2};
    // With chunks of 2, the peeks at offsets 0 and 2 succeed and the one at offset 4 fails, after
    // "abcd" was taken.
    src.fail_after = 4;
    delimited_result r = read_delimited(patterns({"x"}), src.source(), INT32_MAX);
    EXPECT_EQ(r.end, delimited_end::SOURCE_FAILED);
    EXPECT_EQ(r.data, "abcd");
    EXPECT_EQ(r.taken, 4);
}

using delimiters_fixture = builtin_fixture;

// Which bytes each delimiter value matches.
TEST_F(delimiters_fixture, delimiter_values_give_their_patterns) {
    struct row {
        const char* name;
        datum* delimiter;
        std::vector<std::string> expected;
    };
    datum* mixed = list_of({"ab", "", "b"});
    datum* params[2] = {mixed, real(1.5)};
    list_append(params, nullptr);
    params[1] = whole(10);
    list_append(params, nullptr);
    params[1] = nullptr;
    list_append(params, nullptr);
    // Append may put a different List datum in slot 0, so the list is read back from there and not
    // from the old pointer.
    mixed = params[0];
    // A Whole Number is not reduced to its low byte: -1 gives the byte 0xff, while 255 gives no
    // pattern. In the mixed List, the empty String, the Real and the empty entry drop out without
    // disturbing the order of the others.
    std::vector<row> rows = {
        {"line_feed", whole(10), {"\n"}},
        {"minus_one_is_0xff", whole(-1), {"\xff"}},
        {"255_matches_nothing", whole(255), {}},
        {"empty_string_matches_nothing", str(""), {}},
        {"string_with_zero_byte", str(std::string("a\0b", 3)), {std::string("a\0b", 3)}},
        {"real_matches_nothing", real(10.0), {}},
        {"list_keeps_order_and_skips_the_rest", mixed, {"ab", "b", "\n"}},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<delimiter_pattern> ps = delimiters_of(r.delimiter);
        std::vector<std::string> got;
        for (const delimiter_pattern& p : ps) got.push_back(p.bytes);
        EXPECT_EQ(got, r.expected);
        if (r.delimiter->company->type_id != LIST_ID) {
            // Compares pointers: a pattern from a single value refers to that very datum, so it is
            // checked before the release below.
            for (const delimiter_pattern& p : ps) EXPECT_EQ(p.value, r.delimiter);
        }
        release_ref(r.delimiter);
    }
}

}  // namespace
