// How fast datums come from and go back to the pool, alone and with threads competing for its lock.
#include <benchmark/benchmark.h>

#include <vector>

#include "model/program.h"
#include "runtime/datum.h"
#include "runtime/pool.h"

namespace {

company bench_company{};

void BM_alloc_free_pair(benchmark::State& state) {
    if (state.thread_index() == 0) init_datum_pool();
    for (auto _ : state) {
        datum* d = datum_alloc();
        benchmark::DoNotOptimize(d);
        datum_free(d);
    }
}
BENCHMARK(BM_alloc_free_pair)->Threads(1)->Threads(4)->Threads(8);

// Many datums alive at once: allocation has to find room past the full blocks in front.
void BM_alloc_many_then_free(benchmark::State& state) {
    init_datum_pool();
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<datum*> held(count);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) held[i] = datum_alloc();
        for (size_t i = 0; i < count; ++i) datum_free(held[i]);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_alloc_many_then_free)->Arg(512)->Arg(64 * 1024)->Arg(1024 * 1024);

// With a large live set, one slot freed near the front and taken again: the case a chain walk makes slow.
void BM_churn_behind_a_large_live_set(benchmark::State& state) {
    init_datum_pool();
    std::vector<datum*> held(static_cast<size_t>(state.range(0)));
    for (auto& d : held) d = datum_alloc();
    size_t next = 0;
    for (auto _ : state) {
        datum_free(held[next]);
        held[next] = datum_alloc();
        next = (next + 4099) % held.size();
    }
    for (datum* d : held) datum_free(d);
}
BENCHMARK(BM_churn_behind_a_large_live_set)->Arg(1024 * 1024);

void BM_new_and_release(benchmark::State& state) {
    if (state.thread_index() == 0) init_datum_pool();
    for (auto _ : state) {
        datum* d = new_datum(&bench_company, UNION_INTEGERS, 0);
        release_ref(add_ref(d));
        release_ref(d);
    }
}
BENCHMARK(BM_new_and_release)->Threads(1)->Threads(4);

}  // namespace
