// The command line and the run sequence of both programs: options, load, start line, optional compiled file, run,
// timing line.
#include "runner/run_sequence.h"

#include "engine/scheduler.h"
#include "runtime/progress.h"
#include "runtime/report.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "runtime/datum.h"

namespace {

constexpr const char* USAGE_TEXT = "Usage: karovel_cmd [options] <kvlfile> [args]\n";
constexpr int NO_THREAD_COUNT = -1;
constexpr int WINDOWED_WORD_CAPACITY = 10;  // the program name and 9 more

// Word 0 of the windowed build; the runner never reads it, but it must be writable like every other word.
char windowed_program_name[] = "karovel_cmd";

// Every line is flushed at once, so a line reaches a pipe even when the engine later hangs or the process is ended
// from outside.
void print_line(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Lines the interpreter prints about itself, which quiet mode leaves out.
void print_own_line(const char* text) {
    if (!quiet_mode()) print_line(text);
}

int print_usage() {
    print_line(USAGE_TEXT);
    return RUN_STATUS_USAGE;
}

void print_elapsed(std::time_t start) {
    print_progress("Execution took %d seconds.\n", static_cast<int>(std::time(nullptr) - start));
}

bool word_is(int word_count, char** words, int index, const char* text) {
    return index < word_count && std::strcmp(words[index], text) == 0;
}

int run_virtual_processor(const runner_calls& calls) {
    std::time_t start = std::time(nullptr);
    calls.virtual_processor_test();
    print_elapsed(start);
    return RUN_STATUS_DONE;
}

void print_start_line(int32_t thread_count) {
    if (thread_count == NO_THREAD_COUNT) {
        print_own_line("Execution start with default threads\n");
    } else {
        print_progress("Execution start with %d threads\n", thread_count);
    }
}

}  // namespace

const char* const HELP_TEXT =
    "Usage: karovel_cmd [options] <kvlfile> [args]\n"
    "Options, in this order, before the program file:\n"
    "  -q           quiet: print only the program's own output and its error reports\n"
    "  -t count     run on count worker threads (default 4)\n"
    "  -c file      write the compiled program to file, then run it\n"
    "  -v           run the virtual processor test instead of a program\n"
    "  -h, --help   print this text\n"
    "The program file and the words after it are the program's words.\n";

int32_t read_thread_count(const char* word) {
    // atoi's reading, but a number beyond 32 bits saturates instead of being undefined.
    long value = std::strtol(word, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int run_karovel(int word_count, char** words, const runner_calls& calls) {
    // a failed new (a huge program text, a queue, a line) ends the run as a failed block allocation does
    std::set_new_handler(report_failed_allocation);
    bool quiet = word_is(word_count, words, 1, "-q");
    set_quiet_mode(quiet);
    int first = quiet ? 2 : 1;  // where the other options begin
    if (word_is(word_count, words, first, "-h") || word_is(word_count, words, first, "--help")) {
        print_line(HELP_TEXT);
        return RUN_STATUS_DONE;
    }
    int file_pos = first;
    int thread_word = 0;  // index of the thread count word, 0 without -t
    if (word_is(word_count, words, first, "-t")) {
        thread_word = first + 1;
        file_pos = first + 2;
    } else if (word_is(word_count, words, first, "-v")) {
        return run_virtual_processor(calls);
    }

    const char* compiled_path = nullptr;
    if (word_is(word_count, words, file_pos, "-c")) {
        if (file_pos + 1 >= word_count) return print_usage();
        compiled_path = words[file_pos + 1];
        file_pos += 2;
    }
    if (word_count <= file_pos) return print_usage();

    int32_t thread_count = thread_word ? read_thread_count(words[thread_word]) : NO_THREAD_COUNT;
    if (thread_count > RUN_MAX_THREAD_COUNT) {
        std::printf("Error: -t %s asks for more than the %d threads a run may use\n", words[thread_word],
                    RUN_MAX_THREAD_COUNT);
        std::fflush(stdout);
        return RUN_STATUS_TOO_MANY_THREADS;
    }

    program* prog = calls.load_program(words[file_pos]);
    if (!prog) {
        print_line(LOAD_FAILURE_TEXT);
        return RUN_STATUS_LOAD_FAILED;
    }

    print_start_line(thread_count);
    std::time_t start = std::time(nullptr);
    // a compiled file that was asked for and not written ends the run before the program starts
    if (compiled_path && calls.write_program_file(prog, compiled_path) != 0) return RUN_STATUS_COMPILE_FAILED;
    uint64_t reports_before = fatal_errors_begun();
    int32_t ended = calls.interp_start(thread_count, 1, word_count - file_pos, words + file_pos, prog);
    print_elapsed(start);
    // a report still on screen when the run ended another way is a failed run all the same
    bool failed = ended == RUN_FATAL_ERROR || fatal_errors_begun() != reports_before;
    return failed ? RUN_STATUS_RUN_FAILED : RUN_STATUS_DONE;
}

std::vector<char*> split_windowed_command_line(char* text) {
    std::vector<char*> words{windowed_program_name};
    if (text[0] == '\0') return words;
    words.push_back(text);
    int count = 1;
    for (char* p = text + 1;; ++p) {
        bool at_end = *p == '\0';
        if (!at_end && *p != ' ') continue;
        *p = '\0';
        ++count;
        if (count >= WINDOWED_WORD_CAPACITY || at_end) break;
        words.push_back(p + 1);
    }
    return words;
}

std::string join_command_line(int word_count, char** words) {
    std::string text;
    for (int i = 1; i < word_count; ++i) {
        if (i > 1) text += ' ';
        text += words[i];
    }
    return text;
}
