// The engine's costs: one builtin call through an ENTRY_CALL, one custom-worker call from creation to callback, a
// wide tree of independent custom-worker calls on 1, 2, 4 and 8 threads, and the bytes of one live instance.
// Every figure is per run of a whole program through interp_start, divided by the calls it made. Beside them, the
// machine's own yardsticks: one uncontended atomic increment, and a plain computation split over 1 to 8 threads,
// the speed-up this machine gives work that shares nothing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "values/company_ids.h"
#include "builtins/registry.h"
#include "engine/exec_context.h"
#include "engine/instance.h"
#include "engine/instance_blocks.h"
#include "engine/scheduler.h"
#include "engine/stores.h"
#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/pool.h"
#include "tests/unit/engine/model_programs.h"

namespace {

std::atomic<int32_t> last_result{0};
int32_t bench_keep(datum** params, exec_context*) {
    last_result.store(params[0] ? params[0]->c.integers.num_a : -1, std::memory_order_relaxed);
    release_ref(params[0]);
    params[0] = nullptr;
    return 0;
}

struct world {
    program* prog;
    worker_def* plus;
    worker_def* keep;
    worker_def* split;
};

world make_world() {
    keep_constants_out_of_the_first_block();
    world w{};
    w.prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    initpredefworkers(w.prog);
    w.plus = def_named(w.prog, "+");
    w.keep = test_builtin(w.prog, "Keep", 1, 0, bench_keep);
    w.split = test_builtin(w.prog, "Split", 1, 3, test_split);
    return w;
}

// A body holds at most BODY_MAX_ENTRIES entries; a benchmark whose body did not fit would count calls it never
// made.
int32_t fitted(int32_t index) {
    if (index < 0) {
        fprintf(stderr, "bench_engine: a benchmark body does not fit in %d entries\n", BODY_MAX_ENTRIES);
        exit(2);
    }
    return index;
}

// Main: value -> callee -> callee ... (count calls) -> Keep.
void chain_main(world& w, worker_def* callee, int32_t count, int32_t value) {
    worker_def* main_def = create_worker(w.prog, "Main", 0, 0, TYPE_CUSTOM);
    int32_t previous = add_value(main_def, whole(w.prog, value));
    for (int32_t i = 0; i < count; ++i) {
        int32_t c = fitted(add_worker_call(main_def, callee, 0, 0));
        add_wire(main_def, previous, 0, c, 0);
        previous = c;
    }
    int32_t keep = fitted(add_worker_call(main_def, w.keep, 0, 0));
    add_wire(main_def, previous, 0, keep, 0);
}

// Runs Main once with its progress lines sent nowhere.
void run_quietly(program* prog, int32_t threads) {
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE* sink = fopen("/dev/null", "w");
    dup2(fileno(sink), STDOUT_FILENO);
    store_registry = nullptr;  // lives in the pool that the start resets
    interp_start(threads, 1, 0, nullptr, prog);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(sink);
}

// A body of 200 entries keeps its records in the near caches, as the bodies of real programs do; with 1000 (some
// 400 KB of entry records and call states per instance) the figure mostly measures the slower caches instead.
constexpr int32_t PLUS_PER_CHAIN = 200;
constexpr int32_t CHAINS = 1000;

// Chain(x): x + x, then that + itself, PLUS_PER_CHAIN times; started at 0 it stays 0.
void BM_builtin_call(benchmark::State& state) {
    world w = make_world();
    worker_def* chain = create_worker(w.prog, "Chain", 1, 1, TYPE_CUSTOM);
    int32_t previous = add_input(chain, "x", 0, 0, 0);
    for (int32_t i = 0; i < PLUS_PER_CHAIN; ++i) {
        int32_t p = fitted(add_worker_call(chain, w.plus, 0, 0));
        add_wire(chain, previous, 0, p, 0);
        add_wire(chain, previous, 0, p, 1);
        previous = p;
    }
    int32_t out = add_output(chain, "y", 0, 0, 0);
    add_wire(chain, previous, 0, out, 0);
    chain_main(w, chain, CHAINS, 0);
    int32_t threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) run_quietly(w.prog, threads);
    int64_t calls = static_cast<int64_t>(PLUS_PER_CHAIN) * CHAINS;
    state.SetItemsProcessed(calls * static_cast<int64_t>(state.iterations()));
}

constexpr int32_t CALLS_PER_OUTER = 1000;
constexpr int32_t OUTERS = 100;

// Id(x) = x, called CALLS_PER_OUTER times in a row by Outer, which Main calls OUTERS times in a row.
void BM_custom_call(benchmark::State& state) {
    world w = make_world();
    worker_def* id = create_worker(w.prog, "Id", 1, 1, TYPE_CUSTOM);
    add_wire(id, add_input(id, "x", 0, 0, 0), 0, add_output(id, "y", 0, 0, 0), 0);
    worker_def* outer = create_worker(w.prog, "Outer", 1, 1, TYPE_CUSTOM);
    int32_t previous = add_input(outer, "x", 0, 0, 0);
    for (int32_t i = 0; i < CALLS_PER_OUTER; ++i) {
        int32_t c = fitted(add_worker_call(outer, id, 0, 0));
        add_wire(outer, previous, 0, c, 0);
        previous = c;
    }
    add_wire(outer, previous, 0, add_output(outer, "y", 0, 0, 0), 0);
    chain_main(w, outer, OUTERS, 7);
    int32_t threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) run_quietly(w.prog, threads);
    int64_t calls = static_cast<int64_t>(CALLS_PER_OUTER) * OUTERS;
    state.SetItemsProcessed(calls * static_cast<int64_t>(state.iterations()));
}

constexpr int32_t FIB_N = 25;  // 242785 instances of Fib

void BM_parallel_fib(benchmark::State& state) {
    world w = make_world();
    worker_def* fib = build_fib(w.prog, w.split, w.plus);
    chain_main(w, fib, 1, FIB_N);
    int32_t threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) run_quietly(w.prog, threads);
    if (last_result.load() != 75025) state.SkipWithError("wrong Fibonacci number");
    state.counters["instances"] = 242785;
}

void BM_bytes_per_instance(benchmark::State& state) {
    world w = make_world();
    worker_def* fib = build_fib(w.prog, w.split, w.plus);
    int64_t bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bytes = instance_block_bytes(fib));
    state.counters["fib_block_bytes"] = static_cast<double>(bytes);
}

void BM_atomic_increment(benchmark::State& state) {
    std::atomic<int64_t> counter{0};
    for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(counter.load());
}

// The same arithmetic in equal shares on `threads` threads that share nothing: the ceiling for the tree's speed-up.
void BM_plain_parallel_work(benchmark::State& state) {
    constexpr int64_t STEPS = 100'000'000;
    int32_t threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> pool;
        std::vector<int64_t> results(static_cast<size_t>(threads));
        for (int32_t t = 0; t < threads; ++t) {
            pool.emplace_back([&results, t, share = STEPS / threads] {
                int64_t x = t;
                for (int64_t i = 0; i < share; ++i) x += (i * i) ^ (x >> 3);
                results[static_cast<size_t>(t)] = x;
            });
        }
        for (std::thread& th : pool) th.join();
        benchmark::DoNotOptimize(results.data());
    }
}

}  // namespace

BENCHMARK(BM_atomic_increment);
BENCHMARK(BM_plain_parallel_work)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_builtin_call)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_custom_call)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_fib)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bytes_per_instance);

BENCHMARK_MAIN();
