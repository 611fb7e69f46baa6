/*
 * Checks how a written worker name is resolved against a program: exact names, names ending in >>
 * or <<, and plain names that fall back to a company's method such as Length@List. The find_worker
 * tests mostly go through look_up, which hands over a writable copy of the name and the counts and
 * returns them as the call left them. Creation order matters, because the expected slot indexes,
 * and which of two matching methods wins, follow it. The last tests call find_method,
 * find_converter and method_name_matches directly.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "model_test_support.h"

namespace {

// A program with Any Type, List and String companies and a few methods, made here rather than by the registry.
struct method_program {
    // Members are initialized in declaration order, so prog has to stay first and the companies
    // stay ahead of the workers that name them after the @. Reordering the workers would also
    // change the slot indexes that the exact-name tests expect: Main 0, Print 1, Length@List 2.
    program* prog = test_program();
    company* any = create_company(prog, "Any Type", 0, 0, 0);
    company* list = create_company(prog, "List", 0, 0, 0);
    company* text = create_company(prog, "String", 0, 0, 0);
    worker_def* main = create_worker(prog, "Main", 0, 0, TYPE_CUSTOM);
    worker_def* print = create_worker(prog, "Print", 1, 1, 0);
    worker_def* list_length = create_worker(prog, "Length@List", 1, 1, 0);
    worker_def* string_length = create_worker(prog, "Length@String", 1, 1, 0);
    // The two Split methods differ in outputs, one against two, so a request for two outputs has
    // to pass over List and settle on String.
    worker_def* list_split = create_worker(prog, "Split@List", 2, 1, 0);
    worker_def* string_split = create_worker(prog, "Split@String", 2, 2, 0);
    worker_def* number_to_string = create_worker(prog, "<Whole Number@String", 1, 1, 0);
    // Belongs to String, the name after the @, so List is left with two methods, Length and Split.
    worker_def* list_to_string = create_worker(prog, "<List@String", 1, 1, 0);
};

// The state after a call to find_worker: its return code, plus the name and counts as it left
// them, which may differ from what was passed in.
struct lookup_result {
    int32_t code;
    std::string name;
    int32_t inputs;
    int32_t outputs;
};

// The counts come in by value and their addresses go on to find_worker, so changes land in these
// copies and reach the test through the result. The found pointer is passed straight through,
// which lets a test see whether it was written. A text over 299 characters would be cut by the
// buffer.
lookup_result look_up(program* prog, const char* text, int32_t inputs, int32_t outputs, worker_def** found) {
    char name[300];
    snprintf(name, sizeof name, "%s", text);
    int32_t code = find_worker(name, &inputs, &outputs, prog, found);
    return {code, name, inputs, outputs};
}

// One text and what look_up must give back for it; the counts are those expected after the call,
// not those passed in.
struct room_row {
    const char* text;
    int32_t code;
    const char* name;
    int32_t inputs;
    int32_t outputs;
};

// A row's text as a short CTest name: letters and digits kept, a blank as "_", ">>" and "<<" as "get" and "set",
// "@" as "_at_", nothing as "empty".
std::string readable(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += *p;
        } else if (*p == '@') {
            name += "_at_";
        } else if ((p[0] == '>' || p[0] == '<') && p[1] == p[0]) {
            // The p++ steps over the first sign of the pair and the loop's own ++p over the
            // second, so "Count >>" becomes "Count_get". Looking at p[1] is within the string,
            // since at worst it is the terminating zero.
            name += *p++ == '>' ? "get" : "set";
        } else {
            name += '_';
        }
    }
    return name.empty() ? "empty" : name;
}

// GoogleTest finds this through the argument's namespace, so it must stay in the same namespace as
// room_row.
void PrintTo(const room_row& r, std::ostream* os) { *os << readable(r.text); }

class room_endings : public testing::TestWithParam<room_row> {};

TEST_P(room_endings, cut_the_ending_and_the_spaces_before_it) {
    const room_row& r = GetParam();
    method_program m;
    // Starts at a real worker instead of null, so the last check can tell that a room ending
    // leaves the pointer alone.
    worker_def* found = m.print;
    // No row expects 7, so counts that were not overwritten would show up as a failure.
    lookup_result got = look_up(m.prog, r.text, 7, 7, &found);
    EXPECT_EQ(got.code, r.code);
    EXPECT_EQ(got.name, r.name);
    EXPECT_EQ(got.inputs, r.inputs);
    EXPECT_EQ(got.outputs, r.outputs);
    EXPECT_EQ(found, m.print);  // untouched
}

// A get gives code -1 with one input and one output, a set gives -2 with two inputs and one
// output. Cutting blanks stops at the first character: "   >>" leaves one blank, while ">>" leaves
// an empty name. "Print >>" is a room even though a worker named Print exists, so the ending takes
// precedence over the name.
INSTANTIATE_TEST_SUITE_P(model, room_endings,
                         testing::Values(room_row{"Count >>", -1, "Count", 1, 1},
                                         room_row{"Count   >>", -1, "Count", 1, 1},
                                         room_row{"Count>>", -1, "Count", 1, 1},
                                         room_row{">>", -1, "", 1, 1},
                                         room_row{" >>", -1, " ", 1, 1},
                                         room_row{"   >>", -1, " ", 1, 1},
                                         room_row{"Count <<", -2, "Count", 2, 1},
                                         room_row{"<<", -2, "", 2, 1},
                                         room_row{"Print >>", -1, "Print", 1, 1}));

TEST(find_worker_rooms, counts_are_optional) {
    method_program m;
    // An array and not a pointer to a literal, because find_worker shortens the text in place.
    char name[] = "Count <<";
    EXPECT_EQ(find_worker(name, nullptr, nullptr, m.prog, nullptr), FOUND_ROOM_SET);
    EXPECT_STREQ(name, "Count");
}

// For an exact name the code is the worker's slot index, and the counts passed in as 0 are
// replaced by the worker's own.
TEST(find_worker_exact, returns_the_slot_index_and_counts) {
    method_program m;
    worker_def* found = nullptr;
    lookup_result got = look_up(m.prog, "Print", 0, 0, &found);
    EXPECT_EQ(got.code, 1);  // Main holds slot 0
    EXPECT_EQ(found, m.print);
    EXPECT_EQ(got.inputs, 1);
    EXPECT_EQ(got.outputs, 1);
    EXPECT_EQ(look_up(m.prog, "Main", 0, 0, &found).code, 0);
    EXPECT_EQ(found, m.main);
    // With its company written out, a method is matched like an ordinary worker, so no magic
    // method is needed.
    EXPECT_EQ(look_up(m.prog, "Length@List", 0, 0, &found).code, 2);
    EXPECT_EQ(found, m.list_length);
}

// W0 gets index 1, so counting straight on W105 would be 106. The expected 6 shows that the index
// starts again after a block of 100 slots, so it does not identify a worker by itself; the found
// pointer does.
TEST(find_worker_exact, slot_index_is_within_the_block) {
    program* prog = test_program();
    for (int i = 0; i < 120; ++i) create_worker(prog, ("W" + std::to_string(i)).c_str(), 0, 0, 0);
    worker_def* found = nullptr;
    EXPECT_EQ(look_up(prog, "W105", 0, 0, &found).code, 6);
    EXPECT_STREQ(found->name, "W105");
    EXPECT_EQ(look_up(prog, "W0", 0, 0, &found).code, 1);
}

// No worker is called plain Length, but companies have such a method, so the first call adds a
// worker under the plain name with that method's counts and no body.
TEST(find_worker_methods, fallback_creates_one_magic_method_reused_afterwards) {
    method_program m;
    worker_def* found = nullptr;
    lookup_result got = look_up(m.prog, "Length", 1, 1, &found);
    EXPECT_EQ(got.code, FOUND_MAGIC_METHOD);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "Length");
    EXPECT_EQ(found->type, TYPE_MAGIC);
    EXPECT_EQ(found->num_inputs, 1);
    EXPECT_EQ(found->num_outputs, 1);
    EXPECT_EQ(found->implementation.body, nullptr);
    worker_def* magic = found;
    found = nullptr;
    // This time the plain name is an exact match: the code is a slot index, and the 0 outputs
    // asked for become the worker's 1.
    got = look_up(m.prog, "Length", 1, 0, &found);
    EXPECT_GE(got.code, 0);
    EXPECT_EQ(found, magic);
    EXPECT_EQ(got.outputs, 1);
    EXPECT_EQ(m.list->num_methods, 2);  // the magic method belongs to no company
}

// Unlike an exact match, a fallback does not write the counts back. The caller asked for 0 outputs
// and still holds 0, while the new worker has 1, so the real number has to be read from found.
TEST(find_worker_methods, caller_counts_stay_as_given) {
    method_program m;
    worker_def* found = nullptr;
    lookup_result got = look_up(m.prog, "Length", 1, 0, &found);
    EXPECT_EQ(got.code, FOUND_MAGIC_METHOD);
    EXPECT_EQ(got.inputs, 1);
    EXPECT_EQ(got.outputs, 0);
    EXPECT_EQ(found->num_outputs, 1);
}

// List was created before String and is tried first, but Split@List gives one output where two are
// asked for. The search must go on instead of giving up or taking List's counts.
TEST(find_worker_methods, a_method_with_too_few_outputs_is_skipped_for_the_next_company) {
    method_program m;
    worker_def* found = nullptr;
    EXPECT_EQ(look_up(m.prog, "Split", 2, 2, &found).code, FOUND_MAGIC_METHOD);
    EXPECT_EQ(found->num_outputs, 2);  // Split@String's counts, not Split@List's
}

TEST(find_worker_methods, nothing_found) {
    method_program m;
    struct row {
        const char* name;
        int32_t inputs, outputs;
    };
    // The rows fail for different reasons: an unknown name, an input count that no Length has,
    // more outputs than either Split gives, and a name that is just the beginning of Length.
    for (const row& r : {row{"Missing", 1, 1}, row{"Length", 2, 1}, row{"Split", 2, 3}, row{"Len", 1, 1}}) {
        worker_def* found = nullptr;
        lookup_result got = look_up(m.prog, r.name, r.inputs, r.outputs, &found);
        EXPECT_EQ(got.code, FOUND_NOTHING) << r.name;
        EXPECT_EQ(got.inputs, r.inputs) << r.name;
        EXPECT_EQ(got.outputs, r.outputs) << r.name;
    }
}

// Length would be found as a method if both counts were given. One null count is enough to skip
// that search, and the unchanged deflist count shows that no magic method was added on the way.
TEST(find_worker_methods, without_counts_no_method_is_searched) {
    method_program m;
    char name[] = "Length";
    int32_t inputs = 1;
    int32_t before = m.prog->deflist->count;
    EXPECT_EQ(find_worker(name, &inputs, nullptr, m.prog, nullptr), FOUND_NOTHING);
    EXPECT_EQ(find_worker(name, nullptr, nullptr, m.prog, nullptr), FOUND_NOTHING);
    EXPECT_EQ(m.prog->deflist->count, before);
}

// The search stays within the company whose type id is given: Any Type has no Length and yields
// null, as does 99, an id no company here has. With two methods of the same name and input count,
// the one added first is returned.
TEST(find_method_search, matches_inputs_and_name_in_order_added) {
    method_program m;
    EXPECT_EQ(find_method(m.list->type_id, "Length", 1, m.prog), m.list_length);
    EXPECT_EQ(find_method(m.text->type_id, "Length", 1, m.prog), m.string_length);
    EXPECT_EQ(find_method(m.list->type_id, "Length", 2, m.prog), nullptr);
    EXPECT_EQ(find_method(m.list->type_id, "Len", 1, m.prog), nullptr);
    EXPECT_EQ(find_method(m.any->type_id, "Length", 1, m.prog), nullptr);
    EXPECT_EQ(find_method(99, "Length", 1, m.prog), nullptr);
    worker_def* second = create_worker(m.prog, "Length@List", 1, 1, 0);
    EXPECT_EQ(find_method(m.list->type_id, "Length", 1, m.prog), m.list_length);
    EXPECT_NE(second, m.list_length);
}

// A converter is named "<Source@Target" and belongs to its target, while find_converter takes the
// target first and the source second. Both directions exist between String and Whole Number, so
// swapped arguments would return the wrong worker. Length@String sits among String's methods as
// one that must not be taken for a converter.
TEST(find_converter_search, finds_by_target_and_source) {
    program* prog = test_program();
    create_company(prog, "Any Type", 0, 0, 0);
    company* text = create_company(prog, "String", 0, 0, 0);
    company* number = create_company(prog, "Whole Number", 0, 0, 0);
    company* list = create_company(prog, "List", 0, 0, 0);
    worker_def* from_number = create_worker(prog, "<Whole Number@String", 1, 1, 0);
    create_worker(prog, "Length@String", 1, 1, 0);
    worker_def* to_number = create_worker(prog, "<String@Whole Number", 1, 1, 0);
    EXPECT_EQ(find_converter(text->type_id, number->type_id, prog), from_number);
    EXPECT_EQ(find_converter(number->type_id, text->type_id, prog), to_number);
    EXPECT_EQ(find_converter(text->type_id, list->type_id, prog), nullptr);
    EXPECT_EQ(find_converter(list->type_id, text->type_id, prog), nullptr);
    EXPECT_EQ(find_converter(text->type_id, 99, prog), nullptr);
}

struct match_row {
    const char* plain;
    const char* method;
    bool matches;
};

void PrintTo(const match_row& r, std::ostream* os) { *os << readable(r.plain) << "_in_" << readable(r.method); }

class method_names : public testing::TestWithParam<match_row> {};

TEST_P(method_names, match) {
    const match_row& r = GetParam();
    EXPECT_EQ(method_name_matches(r.plain, r.method), r.matches) << r.plain << " / " << r.method;
}

// The plain name must equal the whole text before the first @, with the same case. Thus "Length@"
// matches with nothing after the sign, and an empty name matches "@List". A method name without an
// @ fails even when the texts are equal, and so does a plain name that carries the company itself.
INSTANTIATE_TEST_SUITE_P(model, method_names,
                         testing::Values(match_row{"Length", "Length@List", true},
                                         match_row{"Len", "Length@List", false},
                                         match_row{"Length", "Length", false},
                                         match_row{"length", "Length@List", false},
                                         match_row{"Length", "Length@", true},
                                         match_row{"Get", "Get@Pair@Twice", true},
                                         match_row{"", "@List", true},
                                         match_row{"Length@List", "Length@List", false}));

}  // namespace
