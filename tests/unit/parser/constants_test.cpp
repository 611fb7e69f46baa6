// Constant literals: classification, escapes and list constants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "values/company_ids.h"
#include "builtins/lists.h"
#include "model/program.h"
#include "values/constants.h"
#include "parser_test_support.h"
#include "runtime/datum.h"

namespace {

// Turns literal text into datums with make_constant or make_string_constant and checks what comes
// out. Most of the checks go through describe, which flattens a value, lists included, into a
// short text, so one table row can state a whole nested result. The raw bytes, the union type and
// very deep nesting are checked directly on the datum. A datum_ref holds the outermost value for
// as long as a test reads it, and the pointers to list entries are borrowed from that value.
struct constants_test : parser_fixture {
    // Owned by the test's datum_ref holders.
    datum_ref make(std::string_view text) {
        return datum_ref(make_constant(text.data(), static_cast<int32_t>(text.size()), prog));
    }
};

uint16_t company_id(const datum* d) { return d->company->type_id; }

// Copies by the stored length and does not stop at a zero byte, so the terminator, which the
// length counts, and zero bytes inside the text both show up: x, zero, y comes back as 4 bytes.
std::string string_bytes(const datum* d) {
    return std::string(static_cast<const char*>(d->c.generic.data), static_cast<size_t>(d->c.generic.len));
}

// Call it just for a List: the payload is cast without a check of the company.
const list_payload* items(const datum* d) { return static_cast<const list_payload*>(d->c.generic.data); }

// A short description of a value: W42, R3.25, S"text", Y1, [a,b] for a List.
std::string describe(const datum* d) {
    switch (company_id(d)) {
        case WHOLE_NUMBER_ID: return "W" + std::to_string(d->c.integers.num_a);
        case REAL_NUMBER_ID: {
            char buf[64];
            // %g drops trailing zeros and a bare decimal point, so "7." is described as R7; the
            // letter alone tells it from the whole number W7.
            snprintf(buf, sizeof buf, "R%g", d->c.real);
            return buf;
        }
        case YES_NO_ID: return "Y" + std::to_string(d->c.integers.num_a);
        case STRING_ID: {
            std::string s = string_bytes(d);
            // Leaves out the terminator that the length counts: an empty string constant is one
            // byte long and comes out as S"".
            return "S\"" + s.substr(0, s.size() - 1) + "\"";
        }
        case LIST_ID: {
            std::string out = "[";
            for (int32_t i = 0; i < items(d)->num_entries; ++i) {
                if (i) out += ",";
                // Takes one C stack frame per nesting level, so a very deep list has to be
                // unwrapped by a loop before it is passed in.
                out += describe(items(d)->entries[i]);
            }
            return out + "]";
        }
        default: return "?";
    }
}

struct constant_case {
    const char* text;
    const char* expected;
};

TEST_F(constants_test, classifies_every_form) {
    const constant_case cases[] = {
        {"42", "W42"},
        {"3.25", "R3.25"},
        {"7.", "R7"},
        {"1.2.3", "S\"1.2.3\""},
        {"12ab", "S\"12ab\""},
        {"Yes", "Y1"},
        {"No", "Y0"},
        {"Yess", "S\"Yess\""},
        {"", "S\"\""},
        {"-5", "S\"-5\""},
        {"0", "W0"},
        {"99999999999", "W2147483647"},  // held at the 32-bit limit
        {"\"say \\\"hi\\\"\"", "S\"say \"hi\"\""},
        {"\"\"", "S\"\""},
        {"\"", "S\"\""},
        {"{1,2,\"x\"}", "[W1,W2,S\"x\"]"},
        {"{1, 2}", "[W1,S\" 2\"]"},
        {"{{1,2},3}", "[[W1,W2],W3]"},
        {"{\"a,b\",c}", "[S\"a,b\",S\"c\"]"},
        {"{}", "[]"},
        {"{1,}", "[W1,S\"\"]"},
        {"{Yes,No}", "[Y1,Y0]"},
        {"{ Yes}", "[S\" Yes\"]"},
        {"{1,2} trailing", "[W1,W2]"},
        {"{{1}x,2}", "[[W1],W2]"},          // what follows a nested list's "}" in its element is ignored
        {"{a{b,c}d,e}", "[S\"a{b,c}d\",S\"e\"]"},  // braces inside an element do not split it
        {"{1,{2,3", "[W1,[W2,W3]]"},         // lists left open end with the text
        {"{\"}\",\\,}", "[S\"}\",S\",\"]"},    // quoted and escaped braces and commas do not count
        {"{{}}", "[[]]"},
    };
    for (const constant_case& c : cases) {
        datum_ref d = make(c.text);
        EXPECT_EQ(describe(d.get()), c.expected) << "text: " << c.text;
    }
}

TEST_F(constants_test, union_types_follow_the_company) {
    EXPECT_EQ(make("42").get()->union_type, UNION_INTEGERS);
    EXPECT_EQ(make("3.5").get()->union_type, UNION_REAL);
    EXPECT_EQ(make("Yes").get()->union_type, UNION_INTEGERS);
    EXPECT_EQ(make("\"s\"").get()->union_type, UNION_GENERIC);
}

TEST_F(constants_test, length_minus_one_reads_to_the_zero_byte_and_a_length_cuts) {
    datum_ref whole(make_constant("123", -1, prog));
    EXPECT_EQ(describe(whole.get()), "W123");
    // The cut comes before the classification: 2 characters of "12345" are the number 12, and 3
    // characters of "Yes!" are a Yes, whereas the table above reads "Yess" as a string.
    datum_ref cut(make_constant("12345", 2, prog));
    EXPECT_EQ(describe(cut.get()), "W12");
    datum_ref yes(make_constant("Yes!", 3, prog));
    EXPECT_EQ(describe(yes.get()), "Y1");
}

TEST_F(constants_test, string_escapes) {
    struct escape_case {
        std::string text;
        // Built with an explicit size in the rows, since a std::string made from the bare literal
        // would end at its first zero byte and lose the terminator.
        std::string bytes;  // with the terminator
    } cases[] = {
        {"a\\tb", std::string("a\tb\0", 4)},
        {"\\n\\r\\t", std::string("\n\r\t\0", 4)},
        {"x\\0y", std::string("x\0y\0", 4)},  // a zero byte inside still counts
        {"\\\\", std::string("\\\0", 2)},
        {"\\{\\,\\q", std::string("{,q\0", 4)},
        {"end\\", std::string("end\0", 4)},  // a backslash at the very end gives nothing
        {"", std::string("\0", 1)},
    };
    for (const escape_case& c : cases) {
        datum_ref s(make_string_constant(c.text.data(), static_cast<int32_t>(c.text.size()), prog));
        EXPECT_EQ(company_id(s.get()), STRING_ID);
        EXPECT_EQ(string_bytes(s.get()), c.bytes) << "text: " << c.text;
    }
}

TEST_F(constants_test, deeply_nested_lists_do_not_use_the_c_stack) {
    // Deep enough that a parser calling itself once per brace would be expected to run out of a
    // usual thread stack.
    const int depth = 200000;
    std::string text(depth, '{');
    text += "7";
    text += std::string(depth, '}');
    datum_ref d = make(text);
    const datum* inner = d.get();
    // Steps down depth - 1 levels and so stops at the innermost list. The describe call after the
    // loop then recurses once, into the 7, and gives [W7].
    for (int i = 0; i < depth - 1; ++i) {
        ASSERT_EQ(company_id(inner), LIST_ID);
        ASSERT_EQ(items(inner)->num_entries, 1);
        inner = items(inner)->entries[0];
    }
    EXPECT_EQ(describe(inner), "[W7]");
}

}  // namespace
