#pragma once
// Programs for the engine tests, built with the model's operations on top of the real builtin registry, plus a few
// test builtins that record what reaches them. A program is never freed while the process runs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "values/company_ids.h"
#include "builtins/registry.h"
#include "builtins/strings.h"
#include "engine/exec_context.h"
#include "engine/scheduler.h"
#include "engine/stores.h"
#include "engine/test_hooks.h"
#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/pool.h"
#include "tests/unit/engine/model_programs.h"

// Whole Numbers that reached a Record call, in arrival order.
inline std::mutex& recorded_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<int32_t>& recorded() {
    static std::vector<int32_t> values;
    return values;
}
inline std::vector<int32_t> take_recorded() {
    std::lock_guard guard(recorded_mutex());
    std::vector<int32_t> values;
    values.swap(recorded());
    return values;
}

// Record (1 in, 0 out): notes input 0's integer; takes over the input.
inline int32_t test_record(datum** params, exec_context*) {
    {
        std::lock_guard guard(recorded_mutex());
        recorded().push_back(params[0] ? params[0]->c.integers.num_a : -999999);
    }
    release_ref(params[0]);
    params[0] = nullptr;
    return 0;
}

// Step (1 in, 2 out): n > 0 gives n - 1 on output 0; n <= 0 gives n on output 1. Takes over the input.
inline int32_t test_step(datum** params, exec_context* ctx) {
    int32_t n = params[0]->c.integers.num_a;
    release_ref(params[0]);
    params[0] = n > 0 ? whole(context_program(ctx), n - 1) : nullptr;
    params[1] = n > 0 ? nullptr : whole(context_program(ctx), n);
    return 0;
}

struct test_world {
    program* prog;
    worker_def* plus;        // the magic "+"
    worker_def* plus_whole;  // +@Whole Number
    worker_def* minus_whole;
    worker_def* record;
    worker_def* step;
    worker_def* split;
};

inline test_world make_world() {
    keep_constants_out_of_the_first_block();
    test_world w{};
    w.prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    // a program lives as long as the process: keep it reachable for the leak checker
    static auto* programs = new std::vector<program*>;
    programs->push_back(w.prog);
    initpredefworkers(w.prog);
    w.plus = def_named(w.prog, "+");
    w.plus_whole = def_named(w.prog, "+@Whole Number");
    w.minus_whole = def_named(w.prog, "-@Whole Number");
    w.record = test_builtin(w.prog, "Record", 1, 0, test_record);
    w.step = test_builtin(w.prog, "Step", 1, 2, test_step);
    w.split = test_builtin(w.prog, "Split", 1, 3, test_split);
    take_recorded();
    return w;
}

inline worker_def* custom(test_world& w, const char* name, int32_t in, int32_t out) {
    return create_worker(w.prog, name, in, out, TYPE_CUSTOM);
}

inline int32_t call(worker_def* def, worker_def* callee) { return add_worker_call(def, callee, 0, 0); }

inline worker_entry& entry_of(worker_def* def, int32_t k) { return def->implementation.body->worker_list[k]; }

// Runs prog's Main to its end on `threads` threads; returns what it printed, and the run's status in *status.
inline std::string run_main(program* prog, int32_t threads, int32_t* status = nullptr) {
    // the registry of the last run lives in the pool that this start resets: it must not be released again, and
    // what it holds stays reachable through a copy of the record
    static auto* old_registries = new std::vector<std::array<char, sizeof(datum)>>;
    if (store_registry) {
        old_registries->emplace_back();
        memcpy(old_registries->back().data(), static_cast<void*>(store_registry), sizeof(datum));
    }
    store_registry = nullptr;
    testing::internal::CaptureStdout();
    int32_t ended = interp_start(threads, 1, 0, nullptr, prog);
    if (status) *status = ended;
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Counts the lines of text equal to line.
inline int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.compare(pos, end - pos, line) == 0) ++n;
        pos = end + 1;
    }
    return n;
}

// Scheduler tests run on 1, 2, 4 and 8 threads.
class EngineThreads : public testing::TestWithParam<int32_t> {};
#define ENGINE_THREAD_COUNTS testing::Values(1, 2, 4, 8)
