#pragma once
// The command line and run sequence shared by both programs. The calls out are passed in, so that tests can
// replace them.
#include <cstdint>
#include <string>
#include <vector>

struct program;

struct runner_calls {
    program* (*load_program)(const char* path);
    // 0 when the compiled file was written; otherwise it has printed why not
    int32_t (*write_program_file)(program* prog, const char* path);
    // returns RUN_FATAL_ERROR (engine/scheduler.h) when a fatal run-time error stopped the run
    int32_t (*interp_start)(int32_t thread_count, int16_t run_on_caller, int32_t word_count, char** words,
                            program* prog);
    void (*virtual_processor_test)();
};

// Exit statuses of run_karovel. The usage status shows as 255 to the shell.
constexpr int RUN_STATUS_DONE = 0;
constexpr int RUN_STATUS_USAGE = -1;
constexpr int RUN_STATUS_LOAD_FAILED = 1;
constexpr int RUN_STATUS_COMPILE_FAILED = 1;
constexpr int RUN_STATUS_RUN_FAILED = 1;  // a fatal run-time error stopped the run

// The most worker threads a run may ask for with -t; a larger count is refused before the program is loaded, since
// the engine keeps a ready queue for every thread.
constexpr int32_t RUN_MAX_THREAD_COUNT = 1024;
constexpr int RUN_STATUS_TOO_MANY_THREADS = 1;

// Printed when load_program returns no program; the engine is not started and no compiled file is written.
constexpr const char* LOAD_FAILURE_TEXT = "Error: The program could not be loaded\n";

// The real calls of this build.
runner_calls default_runner_calls();

// The usage line and the options, printed by -h and --help.
extern const char* const HELP_TEXT;

// Runs the whole sequence on the word list (word 0 is the program's own name) and returns the exit status. A first
// word -q sets quiet mode (runtime/progress.h) for the whole run; the other options follow it as they would
// follow the program's name.
int run_karovel(int word_count, char** words, const runner_calls& calls);

// The thread count word as atoi reads it; a number beyond 32 bits gives the nearest 32-bit value.
int32_t read_thread_count(const char* word);

// The windowed build's splitting of one command-line text: word 0 is "karovel_cmd", then at most 9 words cut at
// single spaces. The text is modified in place; the returned pointers point into it.
std::vector<char*> split_windowed_command_line(char* text);

// Words 1 and up joined with single spaces: the one command-line text the windowed build splits again.
std::string join_command_line(int word_count, char** words);
