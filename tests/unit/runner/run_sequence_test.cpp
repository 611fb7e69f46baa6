// The console command line: which words are options, what is loaded, written and started, and what is printed.
#include <gtest/gtest.h>

#include "tests/unit/runner/runner_test_support.h"

namespace {

using namespace runner_test;

// Drives the console command line through fake load, write, start and virtual processor calls, and
// checks the exit status, the printed text and what reached the engine. A table of cases feeds one
// parameterized test; separate tests cover verify, help, failures and a word count of zero. Every
// run goes through run_captured, which resets record first, so a null started_program or
// written_program afterwards means that call was not made. The load_fails, write_fails and
// run_ends switches are not reset there, so a test that sets one to a failing value has to put it
// back.
struct sequence_case {
    const char* name;
    std::vector<std::string> words;  // after word 0
    int status;
    std::string output;  // before the timing line; the whole output when the usage text is expected
    bool runs;           // the engine is started and the timing line printed
    // -1 when the default is used, either because no count was given or because the count was -1;
    // not compared when runs is false
    int32_t thread_count;
    // the program file first, then its arguments, with the options the runner consumed left out;
    // not compared when runs is false
    std::vector<std::string> engine_words;
};

// The order of the marker lines in output is part of what is checked: the load comes first, then
// the start line, then the compiled file, then the engine. For example "-t 2 -c out prog a b" must
// load prog, announce 2 threads, write out and start the engine with the words prog, a and b.
const sequence_case SEQUENCE_CASES[] = {
    {"no_words", {}, -1, USAGE, false, 0, {}},
    {"thread_count_without_file", {"-t", "8"}, -1, USAGE, false, 0, {}},
    {"thread_option_alone", {"-t"}, -1, USAGE, false, 0, {}},
    {"compile_without_file", {"-c", "out"}, -1, USAGE, false, 0, {}},
    {"compile_option_alone", {"-c"}, -1, USAGE, false, 0, {}},
    {"compile_after_threads_without_name", {"-t", "2", "-c"}, -1, USAGE, false, 0, {}},
    {"file_only", {"prog"}, 0, "[load prog]\nExecution start with default threads\n[start]\n", true, -1, {"prog"}},
    {"threads_compile_file_and_words",
     {"-t", "2", "-c", "out", "prog", "a", "b"},
     0,
     "[load prog]\nExecution start with 2 threads\n[write out]\n[start]\n",
     true,
     2,
     {"prog", "a", "b"}},
    // -t counts only as word 1, so after -c it is the program file.
    {"threads_after_compile_is_the_file",
     {"-c", "out", "-t", "2", "prog"},
     0,
     "[load -t]\nExecution start with default threads\n[write out]\n[start]\n",
     true,
     -1,
     {"-t", "2", "prog"}},
    {"compile_name_is_not_a_count",
     {"-c", "out", "prog"},
     0,
     "[load prog]\nExecution start with default threads\n[write out]\n[start]\n",
     true,
     -1,
     {"prog"}},
    {"second_compile_option_is_the_file",
     {"-c", "out", "-c", "x"},
     0,
     "[load -c]\nExecution start with default threads\n[write out]\n[start]\n",
     true,
     -1,
     {"-c", "x"}},
    {"options_after_the_file_are_program_words",
     {"prog", "-t", "2", "-v"},
     0,
     "[load prog]\nExecution start with default threads\n[start]\n",
     true,
     -1,
     {"prog", "-t", "2", "-v"}},
    {"verify_after_threads_is_the_file",
     {"-t", "3", "-v"},
     0,
     "[load -v]\nExecution start with 3 threads\n[start]\n",
     true,
     3,
     {"-v"}},
    {"zero_threads", {"-t", "0", "prog"}, 0, "[load prog]\nExecution start with 0 threads\n[start]\n", true, 0, {"prog"}},
    {"minus_one_threads_is_the_default",
     {"-t", "-1", "prog"},
     0,
     "[load prog]\nExecution start with default threads\n[start]\n",
     true,
     -1,
     {"prog"}},
    {"negative_threads", {"-t", "-7", "p"}, 0, "[load p]\nExecution start with -7 threads\n[start]\n", true, -7, {"p"}},
    {"count_that_is_no_number", {"-t", "abc", "p"}, 0, "[load p]\nExecution start with 0 threads\n[start]\n", true, 0, {"p"}},
    {"count_read_like_atoi", {"-t", " +12x", "p"}, 0, "[load p]\nExecution start with 12 threads\n[start]\n", true, 12, {"p"}},
    {"most_threads_a_run_may_use",
     {"-t", "1024", "p"},
     0,
     "[load p]\nExecution start with 1024 threads\n[start]\n",
     true,
     1024,
     {"p"}},
    // more threads than a run may use are refused before the program is loaded
    {"one_thread_too_many",
     {"-t", "1025", "p"},
     1,
     "Error: -t 1025 asks for more than the 1024 threads a run may use\n",
     false,
     0,
     {}},
    {"count_beyond_32_bits_is_refused",
     {"-t", "99999999999", "p"},
     1,
     "Error: -t 99999999999 asks for more than the 1024 threads a run may use\n",
     false,
     0,
     {}},
    // -q comes first; the options after it keep their order and their meaning.
    {"quiet_threads_compile_file", {"-q", "-t", "2", "-c", "out", "prog", "a"}, 0,
     "[load prog]\n[write out]\n[start]\n", true, 2, {"prog", "a"}},
    {"quiet_without_file", {"-q"}, -1, USAGE, false, 0, {}},
    {"quiet_threads_without_file", {"-q", "-t", "2"}, -1, USAGE, false, 0, {}},
    // -q counts only as the first word: anywhere else it is the program file or one of its words.
    {"quiet_after_threads_is_the_file", {"-t", "2", "-q"}, 0, "[load -q]\nExecution start with 2 threads\n[start]\n",
     true, 2, {"-q"}},
    {"quiet_after_the_file_is_a_program_word", {"prog", "-q"}, 0,
     "[load prog]\nExecution start with default threads\n[start]\n", true, -1, {"prog", "-q"}},
    {"help_after_threads_is_the_file", {"-t", "2", "-h"}, 0, "[load -h]\nExecution start with 2 threads\n[start]\n",
     true, 2, {"-h"}},
};

// CTest names the cases by this text.
void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class sequence_test : public testing::TestWithParam<sequence_case> {};

// Puts word 0 in front of the case's words, runs the sequence once and compares in two stages:
// status and output for every case, then the values the fake engine recorded for cases that start
// it.
TEST_P(sequence_test, prints_calls_and_passes_words) {
    const sequence_case& c = GetParam();
    word_list list{{"karovel_cmd"}};
    list.texts.insert(list.texts.end(), c.words.begin(), c.words.end());
    // A load failure left switched on would turn every running case into a failed one.
    load_fails = false;
    run_result result = run_captured(list.pointers());

    EXPECT_EQ(result.status, c.status);
    // Usage and refusal cases print no timing line, so the whole output is compared, and the
    // engine must not have been reached.
    if (!c.runs) {
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(record.started_program, nullptr);
        return;
    }
    // Reading the first word is allowed here because the case with no words has runs false and has
    // already returned.
    if (c.words[0] == "-q") {
        EXPECT_EQ(result.output, c.output) << "no start or timing line in quiet mode";
    } else {
        // The timing line is checked by its form, since its seconds vary, and must be there before
        // it is cut off: without_last_line drops whatever line is last, so a missing one would
        // cost the "[start]" line instead.
        ASSERT_TRUE(ends_with_quick_timing_line(result.output)) << result.output;
        EXPECT_EQ(without_last_line(result.output), c.output);
    }
    EXPECT_EQ(record.thread_count, c.thread_count);
    EXPECT_EQ(record.run_on_caller, 1);
    EXPECT_EQ(record.word_count, static_cast<int32_t>(c.engine_words.size()));
    // Compared as texts, so the pointers the engine was handed need not outlive the run.
    EXPECT_EQ(record.words, c.engine_words);
    EXPECT_EQ(record.started_program, &fake_program);
    // The marker in the output tells whether the compiled file was written; if it was, it must
    // come from the same program that was loaded and started.
    if (result.output.find("[write") != std::string::npos) {
        EXPECT_EQ(record.written_program, &fake_program);
    }
}

INSTANTIATE_TEST_SUITE_P(command_lines, sequence_test, testing::ValuesIn(SEQUENCE_CASES));

// With -v as the first word the runner calls only the virtual processor test. No load marker and
// no start line may appear, although more words follow, but the timing line is still printed.
TEST(run_sequence, verify_runs_the_test_ignores_the_rest_and_times_it) {
    word_list list{{"karovel_cmd", "-v", "extra", "words"}};
    load_fails = false;
    run_result result = run_captured(list.pointers());
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(ends_with_quick_timing_line(result.output)) << result.output;
    EXPECT_EQ(without_last_line(result.output), "[virtual processor]\n");
    EXPECT_EQ(record.started_program, nullptr);
}

// Both -t and -c are given, so a runner that went on after the failed load would show it: the
// output has to stop at the load marker and the failure text, without a start line, a write marker
// or a timing line.
TEST(run_sequence, load_failure_starts_nothing_and_writes_nothing) {
    word_list list{{"karovel_cmd", "-t", "2", "-c", "out", "missing.kvl", "a"}};
    load_fails = true;
    run_result result = run_captured(list.pointers());
    // Put back straight after the run, before any check, because the switch is shared by the tests
    // that follow.
    load_fails = false;
    EXPECT_EQ(result.status, RUN_STATUS_LOAD_FAILED);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.output, std::string("[load missing.kvl]\n") + LOAD_FAILURE_TEXT);
    EXPECT_EQ(record.started_program, nullptr);
    EXPECT_EQ(record.written_program, nullptr);
}

// The file is written after the start line is printed but before the engine starts. A failed write
// therefore leaves the start line in the output, with no "[start]" marker and no timing line after
// it.
TEST(run_sequence, compiled_file_failure_ends_before_the_run) {
    word_list list{{"karovel_cmd", "-c", "out", "prog"}};
    write_fails = true;
    run_result result = run_captured(list.pointers());
    write_fails = false;
    EXPECT_EQ(result.status, RUN_STATUS_COMPILE_FAILED);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.output, "[load prog]\nExecution start with default threads\n[write out]\n");
    EXPECT_EQ(record.started_program, nullptr);
}

// The engine's return value decides the status in normal and quiet mode alike; quiet mode only
// leaves out the start and timing lines.
TEST(run_sequence, a_run_stopped_by_a_fatal_error_ends_with_status_1_after_its_timing_line) {
    run_ends = RUN_FATAL_ERROR;
    word_list plain{{"karovel_cmd", "prog"}};
    run_result result = run_captured(plain.pointers());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(ends_with_quick_timing_line(result.output)) << result.output;
    word_list quiet{{"karovel_cmd", "-q", "prog"}};
    result = run_captured(quiet.pointers());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "[load prog]\n[start]\n");
    // Only EXPECT checks stand above, and they do not leave the test when they fail, so this reset
    // is still reached.
    run_ends = RUN_ENDED;
}

// Help is recognised as -h or --help in first place, with further words ignored, and also right
// after -q. It ends with status 0, unlike the usage text printed for a missing file, which ends
// with -1.
TEST(run_sequence, help_prints_usage_and_options_and_loads_nothing) {
    for (std::vector<std::string> words : {std::vector<std::string>{"-h"}, {"--help", "prog"}, {"-q", "-h"}}) {
        word_list list{{"karovel_cmd"}};
        list.texts.insert(list.texts.end(), words.begin(), words.end());
        run_result result = run_captured(list.pointers());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, HELP_TEXT);
        // A search backwards from position 0 can match only at the very start, so 0 means the
        // output begins with the usage line.
        EXPECT_EQ(result.output.rfind(USAGE, 0), 0u) << "the usage line comes first";
        EXPECT_EQ(record.started_program, nullptr);
    }
}

// Here even word 0 is absent: the count is 0 and the word array is empty, so the runner must not
// read a program name before it checks the count.
TEST(run_sequence, zero_word_count_prints_usage) {
    run_result result = run_captured({});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, USAGE);
}

}  // namespace
