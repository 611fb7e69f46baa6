#pragma once
// The command line and run sequence shared by both programs. The calls out are passed in, so that tests can
// replace them.
#include <cstdint>
#include <vector>

struct program;

struct runner_calls {
    program* (*load_program)(const char* path);
    void (*write_program_file)(program* prog, const char* path);
    void (*interp_start)(int32_t thread_count, int16_t run_on_caller, int32_t word_count, char** words,
                         program* prog);
    void (*virtual_processor_test)();
};

// The real calls of this build.
runner_calls default_runner_calls();

// Runs the whole sequence on the word list (word 0 is the program's own name) and returns the exit status.
int run_karovel(int word_count, char** words, const runner_calls& calls);

// The windowed build's splitting of one command-line text: word 0 is "karovel_cmd", then at most 9 words cut at
// single spaces. The text is modified in place; the returned pointers point into it.
std::vector<char*> split_windowed_command_line(char* text);
