// A loop that carries a value in an input, read in both branches of an If, changes that value in place at every
// step: the input entry of the branch not taken gives its reference up as soon as the If has run, so the step holds
// the only one. A value that a live entry can still read is copied instead, as ever.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "parser/loader.h"

namespace {

// The values that reached a Note call, in arrival order; only their addresses are compared.
std::mutex noted_mutex;
std::vector<const datum*> noted;

// Note (1 in, 1 out): notes the value's address and passes the value on. Takes over the input.
int32_t test_note(datum** params, exec_context*) {
    std::lock_guard guard(noted_mutex);
    noted.push_back(params[0]);
    return 0;
}

std::vector<const datum*> take_noted() {
    std::lock_guard guard(noted_mutex);
    std::vector<const datum*> taken;
    taken.swap(noted);
    return taken;
}

void parse_text(program* prog, std::string text) {
    testing::internal::CaptureStdout();
    parse(text.data(), static_cast<int32_t>(text.size()), prog);
    testing::internal::GetCapturedStdout();
}

// Fill(n, v): n steps, each giving the step's value to Note; the last value comes out.
std::string fill_loop(const std::string& step) {
    return "Fill(2,1) |:\n"
           "    n <- in(0)\n"
           "    If[<[n, 1]]\n"
           "    |:\n"
           "        out(0) <- in(1)\n"
           "    :| |:\n"
           "        out(0) <- Fill[-[n, 1], Note[" + step + "]]\n"
           "    :|\n"
           ":|\n";
}

constexpr int32_t STEPS = 300;

struct carried_case {
    const char* name;
    const char* start;   // the value the loop starts with
    const char* step;    // one step's change of in(1)
    const char* result;  // what Main records from the last value
};

const carried_case CARRIED[] = {
    {"List", "New@List[]", "Append[in(1), n]", "Length[l]"},
    {"String", "\"\"", "Append[in(1), \"ab\"]", "Length[l]"},
    {"Dictionary", "New@Dictionary[]", "Set[in(1), n, n]", "Length[l]"},
    {"object", "Build[\"Tally\"]", "count <<[in(1), n]", "count >>[l]"},
};
const int32_t RESULTS[] = {STEPS, 2 * STEPS, STEPS, 1};

class CarriedValues : public testing::TestWithParam<int32_t> {};

TEST_P(CarriedValues, every_step_changes_the_one_value_in_place) {
    for (size_t i = 0; i < std::size(CARRIED); ++i) {
        const carried_case& c = CARRIED[i];
        test_world w = make_world();
        test_builtin(w.prog, "Note", 1, 1, test_note);
        parse_text(w.prog, std::string("Company Tally |:\n    Long::count\n:|\n") + fill_loop(c.step) +
                               "Main(0,0) |:\n    l <- Fill[" + std::to_string(STEPS) + ", " + c.start +
                               "]\n    Record[" + c.result + "]\n:|\n");
        take_noted();
        run_main(w.prog, GetParam());
        EXPECT_EQ(take_recorded(), std::vector<int32_t>{RESULTS[i]}) << c.name;
        std::vector<const datum*> seen = take_noted();
        ASSERT_EQ(seen.size(), static_cast<size_t>(STEPS)) << c.name;
        // a String starts as a copy of the body's constant, made by the first step: the step's own value from then on
        std::set<const datum*> distinct(seen.begin(), seen.end());
        EXPECT_EQ(distinct.size(), 1u) << c.name << ": a step copied the value";
    }
}

INSTANTIATE_TEST_SUITE_P(threads, CarriedValues, ENGINE_THREAD_COUNTS);

// Each level also reads its value at the top, outside the If: that reader is live, so the step below copies, and
// every level sees the List as it was given to it.
TEST_P(CarriedValues, a_value_a_live_entry_still_reads_is_copied_not_changed) {
    test_world w = make_world();
    test_builtin(w.prog, "Note", 1, 1, test_note);
    parse_text(w.prog, "Keep(2,1) |:\n"
                       "    n <- in(0)\n"
                       "    Record[Length[in(1)]]\n"
                       "    If[<[n, 1]]\n"
                       "    |:\n"
                       "        out(0) <- in(1)\n"
                       "    :| |:\n"
                       "        out(0) <- Keep[-[n, 1], Append[in(1), n]]\n"
                       "    :|\n"
                       ":|\n"
                       "Main(0,0) |:\n    Record[+[1000, Length[Keep[5, New@List[]]]]]\n:|\n");
    run_main(w.prog, GetParam());
    std::vector<int32_t> lengths = take_recorded();
    std::multiset<int32_t> got(lengths.begin(), lengths.end());
    EXPECT_EQ(got, (std::multiset<int32_t>{0, 1, 2, 3, 4, 5, 1005}));
}

}  // namespace
