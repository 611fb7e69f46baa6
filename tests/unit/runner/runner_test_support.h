#pragma once
// Recording fakes for the runner's calls out, and a run of the sequence with its standard output captured. Each fake
// prints a marker line such as "[load prog]", so the output shows the order of calls and printed lines together.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/scheduler.h"
#include "model/program.h"
#include "runner/run_sequence.h"

namespace runner_test {

struct recorded {
    int32_t thread_count = 0;
    int16_t run_on_caller = 0;
    int32_t word_count = 0;
    std::vector<std::string> words;
    program* started_program = nullptr;
    program* written_program = nullptr;
};

inline recorded record;
inline program fake_program{};
inline bool load_fails = false;
inline int32_t run_ends = 0;  // what the fake engine returns: RUN_ENDED or RUN_FATAL_ERROR

inline program* fake_load(const char* path) {
    std::printf("[load %s]\n", path);
    return load_fails ? nullptr : &fake_program;
}

inline bool write_fails = false;

inline int32_t fake_write(program* prog, const char* path) {
    std::printf("[write %s]\n", path);
    record.written_program = prog;
    return write_fails ? 1 : 0;
}

inline int32_t fake_start(int32_t thread_count, int16_t run_on_caller, int32_t word_count, char** words,
                          program* prog) {
    std::printf("[start]\n");
    record.thread_count = thread_count;
    record.run_on_caller = run_on_caller;
    record.word_count = word_count;
    record.words.assign(words, words + word_count);
    record.started_program = prog;
    return run_ends;
}

inline void fake_virtual_processor() { std::printf("[virtual processor]\n"); }

constexpr runner_calls FAKE_CALLS{fake_load, fake_write, fake_start, fake_virtual_processor};

struct run_result {
    int status;
    std::string output;
};

// Runs the sequence on words (word 0 included) with fd 1 sent to a temporary file, and returns what it printed.
inline run_result run_captured(std::vector<char*> words) {
    record = recorded{};
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    EXPECT_NE(capture, nullptr);
    int saved = dup(1);
    dup2(fileno(capture), 1);
    int status = run_karovel(static_cast<int>(words.size()), words.data(), FAKE_CALLS);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string output;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) output += static_cast<char>(c);
    std::fclose(capture);
    return {status, output};
}

// Holds the texts of a word list so that the sequence gets writable words.
struct word_list {
    std::vector<std::string> texts;
    std::vector<char*> pointers() {
        std::vector<char*> out;
        for (std::string& t : texts) out.push_back(t.data());
        return out;
    }
};

inline const std::string USAGE = "Usage: karovel_cmd [options] <kvlfile> [args]\n";

// The timing line, whose seconds depend on the clock: "Execution took N seconds.\n" with N 0 or 1.
inline bool ends_with_quick_timing_line(const std::string& output) {
    for (const char* line : {"Execution took 0 seconds.\n", "Execution took 1 seconds.\n"}) {
        std::string l(line);
        if (output.size() >= l.size() && output.compare(output.size() - l.size(), l.size(), l) == 0) return true;
    }
    return false;
}

// The output without its last line.
inline std::string without_last_line(const std::string& output) {
    size_t end = output.rfind('\n', output.size() >= 2 ? output.size() - 2 : 0);
    return end == std::string::npos ? std::string() : output.substr(0, end + 1);
}

}  // namespace runner_test
