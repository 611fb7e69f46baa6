// The windowed build's command line: one text split at single spaces into at most 9 words after "karovel_cmd",
// then read by the same sequence.
#include <gtest/gtest.h>

#include "tests/unit/runner/runner_test_support.h"

namespace {

using namespace runner_test;

// Checks how one command-line text is cut into words and what the run sequence then does with
// them. The split works inside the text it is given and returns pointers into it, so the helpers
// take their text by value and keep that copy alive while the words are in use. The split tests
// compare words directly; the sequence tests pass them on to run_captured and read the output and
// the shared record, which each run resets.
std::vector<std::string> split(std::string text) {
    std::vector<std::string> out;
    // Each word is copied into a string of its own, because the pointers would dangle once text is
    // gone.
    for (char* word : split_windowed_command_line(text.data())) out.emplace_back(word);
    return out;
}

struct split_case {
    const char* name;
    std::string text;
    std::vector<std::string> words;  // word 0 included
};

// Each space ends a word, so two in a row leave an empty one between them: "a  b" gives a, an
// empty word and b. Quotes and tabs are ordinary characters. Text after the ninth word is dropped,
// not joined to it.
const split_case SPLIT_CASES[] = {
    {"empty", "", {"karovel_cmd"}},
    {"one_letter", "p", {"karovel_cmd", "p"}},
    {"three_words", "-t 2 prog", {"karovel_cmd", "-t", "2", "prog"}},
    {"two_spaces_give_an_empty_word", "a  b", {"karovel_cmd", "a", "", "b"}},
    {"trailing_space_gives_an_empty_word", "a ", {"karovel_cmd", "a", ""}},
    // The walk starts at the second character, so a first space belongs to word 1.
    {"leading_space_stays_in_word_one", " a", {"karovel_cmd", " a"}},
    {"only_spaces_cut_words", "a\tb\"c d\"", {"karovel_cmd", "a\tb\"c", "d\""}},
    {"nine_words_exactly", "1 2 3 4 5 6 7 8 9", {"karovel_cmd", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    {"more_than_nine_keeps_nine",
     "1 2 3 4 5 6 7 8 9 10 11",
     {"karovel_cmd", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    {"tenth_word_empty_is_dropped", "1 2 3 4 5 6 7 8 9 ", {"karovel_cmd", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
};

// CTest names the cases by this text.
void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class split_test : public testing::TestWithParam<split_case> {};

TEST_P(split_test, cuts_words) { EXPECT_EQ(split(GetParam().text), GetParam().words); }

INSTANTIATE_TEST_SUITE_P(command_lines, split_test, testing::ValuesIn(SPLIT_CASES));

// In "prog a" the space at index 4 becomes the terminator of the first word, and the second word
// starts at index 5. Callers therefore have to pass writable text and keep it as long as the
// words.
TEST(windowed_split, cuts_in_place) {
    std::string text = "prog a";
    std::vector<char*> words = split_windowed_command_line(text.data());
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], text.data());
    EXPECT_EQ(words[2], text.data() + 5);
    EXPECT_EQ(text[4], '\0');
}

// Joining leaves out word 0 and puts one space between the others. Word boundaries survive only
// for words without spaces: "x y" goes in as one word and comes back as two.
TEST(windowed_split, join_then_split_gives_the_words_back) {
    word_list argv{{"karovel_win", "-t", "2", "prog", "x y"}};
    std::vector<char*> pointers = argv.pointers();
    std::string text = join_command_line(static_cast<int>(pointers.size()), pointers.data());
    EXPECT_EQ(text, "-t 2 prog x y");
    EXPECT_EQ(split(text), (std::vector<std::string>{"karovel_cmd", "-t", "2", "prog", "x", "y"}));
    // A count of 1 covers only the program's own name, so nothing is left to join.
    EXPECT_EQ(join_command_line(1, pointers.data()), "");
}

// Runs the sequence on the split words of one command-line text.
run_result run_windowed(std::string text) {
    // The words point into text, which as a parameter lives until the run below has returned.
    std::vector<char*> words = split_windowed_command_line(text.data());
    return run_captured(words);
}

// The split still supplies word 0, so the runner sees a count of 1 and not 0.
TEST(windowed_sequence, empty_command_line_prints_usage) {
    run_result result = run_windowed("");
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, USAGE);
    EXPECT_EQ(record.started_program, nullptr);
}

TEST(windowed_sequence, options_and_words_reach_the_engine) {
    run_result result = run_windowed("-t 2 -c out prog a b");
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(ends_with_quick_timing_line(result.output)) << result.output;
    EXPECT_EQ(without_last_line(result.output), "[load prog]\nExecution start with 2 threads\n[write out]\n[start]\n");
    EXPECT_EQ(record.thread_count, 2);
    EXPECT_EQ(record.run_on_caller, 1);
    EXPECT_EQ(record.words, (std::vector<std::string>{"prog", "a", "b"}));
    EXPECT_EQ(record.started_program, &fake_program);
}

// The text holds eleven words and nine are kept: -t, 4, prog and 1 to 6. The limit counts the
// options too, so the engine receives prog and six arguments, and 7 and 8 are lost.
TEST(windowed_sequence, engine_gets_at_most_the_ninth_word) {
    run_result result = run_windowed("-t 4 prog 1 2 3 4 5 6 7 8");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(record.words, (std::vector<std::string>{"prog", "1", "2", "3", "4", "5", "6"}));
}

// The second space makes an empty word after out, and that word takes the place of the program
// file. The load is asked for an empty path, and prog becomes the first program argument.
TEST(windowed_sequence, empty_word_from_two_spaces_is_the_file) {
    run_result result = run_windowed("-c out  prog");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(without_last_line(result.output), "[load ]\nExecution start with default threads\n[write out]\n[start]\n");
    EXPECT_EQ(record.words, (std::vector<std::string>{"", "prog"}));
}

// In each text the options use up all the words, so no program file is left.
TEST(windowed_sequence, usage_cases) {
    for (const char* text : {"-t 8", "-t", "-c out", "-t 2 -c out"}) {
        run_result result = run_windowed(text);
        EXPECT_EQ(result.status, -1) << text;
        EXPECT_EQ(result.output, USAGE) << text;
    }
}

TEST(windowed_sequence, verify_ignores_extra_words) {
    run_result result = run_windowed("-v extra words");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(without_last_line(result.output), "[virtual processor]\n");
    EXPECT_EQ(record.started_program, nullptr);
}

}  // namespace
