#pragma once
// A program filled with the builtins, and an exit hook that turns end_load into an exception, so a test can check
// a syntax error's status and its text on standard output.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "builtins/registry.h"
#include "model/load_error.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "parser/body_parser.h"

struct load_exit {
    int status;
};

[[noreturn]] inline void throwing_exit_hook(int status) { throw load_exit{status}; }

// Programs are never freed; the tests keep each one reachable so the leak checker does not report it.
inline std::vector<void*>& parser_kept_alive() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}

struct parser_fixture : ::testing::Test {
    program* prog = nullptr;

    void SetUp() override {
        set_load_exit_hook(throwing_exit_hook);
        prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
        parser_kept_alive().push_back(prog);
        initpredefworkers(prog);
    }
    void TearDown() override { set_load_exit_hook(nullptr); }

    worker_def* custom(const char* name, int32_t inputs = 0, int32_t outputs = 0) {
        return create_worker(prog, name, inputs, outputs, TYPE_CUSTOM);
    }

    // Parses text as the body of a new worker named "T" (or the given one).
    worker_def* body_of(std::string_view text, const char* name = "T") {
        worker_def* def = custom(name);
        std::string copy(text);
        parse_body(def, copy, block_view{});
        return def;
    }
};

// Runs fn, expecting it to end the load; returns the status, and the text printed in `printed`.
template <class Fn>
int expect_load_exit(Fn&& fn, std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    int status = 0;
    bool exited = false;
    try {
        fn();
    } catch (const load_exit& e) {
        status = e.status;
        exited = true;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    EXPECT_TRUE(exited) << "the load went on; printed:\n" << out;
    return status;
}

// Runs fn and returns what it printed.
template <class Fn>
std::string printed_by(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    try {
        fn();
    } catch (const load_exit& e) {
        std::string out = ::testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "the load ended with status " << e.status << "; printed:\n" << out;
        return out;
    }
    return ::testing::internal::GetCapturedStdout();
}

inline custom_worker* body(worker_def* def) { return def->implementation.body; }
inline worker_entry& entry(worker_def* def, int32_t i) { return body(def)->worker_list[i]; }

// The index of the first entry with this text and type, or -1.
inline int32_t entry_named(worker_def* def, std::string_view name, int32_t type) {
    for (int32_t i = 0; i < body(def)->num_workers; ++i) {
        if (entry(def, i).type == type && name == entry(def, i).name) return i;
    }
    return -1;
}

inline bool has_wire(worker_def* def, int32_t from, int32_t output, int32_t to, int32_t input) {
    for (int32_t i = 0; i < body(def)->num_wires; ++i) {
        const wire& w = body(def)->wire_list[i];
        if (w.from == from && w.output == output && w.to == to && w.input == input) return true;
    }
    return false;
}

// The wires that enter input `input` of entry `to`.
inline std::vector<wire> wires_into(worker_def* def, int32_t to, int32_t input) {
    std::vector<wire> found;
    for (int32_t i = 0; i < body(def)->num_wires; ++i) {
        const wire& w = body(def)->wire_list[i];
        if (w.to == to && w.input == input) found.push_back(w);
    }
    return found;
}
