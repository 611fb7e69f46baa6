#pragma once
// Running a program text through the parser and the whole engine, and the lines it printed itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <string>
#include <vector>

#include "builtins/registry.h"
#include "engine/scheduler.h"
#include "model/program.h"
#include "parser/loader.h"
#include "runtime/pool.h"

// Parses the text into a new program, lets prepare change it, and runs it on `threads` threads; returns what it
// printed.
template <class Prepare>
std::string run_text(std::string text, int32_t threads, Prepare&& prepare) {
    static auto* kept = new std::vector<program*>;  // programs live until the process ends
    program* prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    kept->push_back(prog);
    // The engine start resets the pool's first block, so a program parsed after an earlier run of this process
    // must not keep its constants there: filling the block first puts them in a block that stays valid.
    for (int32_t i = 0; i < DATUM_BLOCK_SLOTS; ++i) datum_alloc();
    initpredefworkers(prog);
    testing::internal::CaptureStdout();
    parse(text.data(), static_cast<int32_t>(text.size()), prog);
    prepare(prog);
    interp_start(threads, 1, 0, nullptr, prog);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline std::string run_text(std::string text, int32_t threads) {
    return run_text(std::move(text), threads, [](program*) {});
}

// The lines the program itself printed, without the retry lines, which are counted into *retries.
inline std::string program_lines(const std::string& out, int64_t* retries) {
    static const char* const progress[] = {"init_sync_primitives", "make_lookup_arrays()", "thread end"};
    std::string kept;
    *retries = 0;
    bool in_profile = false;  // the profile table, from its heading to its "ticks per second" line
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        bool skip = in_profile;
        if (line.rfind("Worker ", 0) == 0) skip = in_profile = true;
        if (in_profile && line.find("ticks per second") != std::string::npos) in_profile = false;
        for (const char* p : progress) skip = skip || line == p;
        if (skip) continue;
        if (line == "retrying transaction") {
            ++*retries;
        } else if (line.rfind("Execution", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

