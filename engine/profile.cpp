// Per-thread profile sums, handed to the definitions' profile fields in batches.
#include "engine/profile.h"

#include <cstdio>
#include <mutex>

#include "model/program.h"
#include "model/worker_def.h"
#include "platform/thread.h"

#if !KAROVEL_WINDOWED

constinit thread_local thread_profile this_thread_profile{};

namespace {

void hand_over(profile_sum& sum) {
    if (!sum.def) return;
    {
        std::lock_guard guard(sum.def->profile_lock);
        sum.def->profile_count += sum.count;
        sum.def->profile_total += sum.total;
        if (sum.worst > sum.def->profile_worst) sum.def->profile_worst = sum.worst;
    }
    sum = profile_sum{};
}

// A small object of its own hands the table's sums over when the thread ends; it is touched only when the table
// takes a new definition.
void flush_table() {
    for (profile_sum& sum : this_thread_profile.slots) hand_over(sum);
}

struct flush_at_thread_end {
    bool armed = false;
    ~flush_at_thread_end() {
        if (armed) flush_table();
    }
};
thread_local flush_at_thread_end thread_end_flush;

// The profile counts processor ticks, which cost a few cycles to read; their rate is measured against the
// platform's counter between the clearing at engine start and the printing of the table.
int64_t start_ticks, start_counter;

int64_t ticks_per_second() {
    int64_t ticks = profile_ticks() - start_ticks;
    int64_t counted = platform_perf_counter() - start_counter;
    if (ticks <= 0 || counted <= 0) return platform_perf_frequency();
    return static_cast<int64_t>(static_cast<double>(ticks) * static_cast<double>(platform_perf_frequency()) /
                                static_cast<double>(counted));
}

constexpr int32_t PROFILE_PROBES = 4;

// A few neighbouring slots are tried before one is handed over, so that two definitions in use at once do not keep
// evicting each other.
profile_sum& slot_for(const worker_def* def) {
    size_t first = first_profile_slot(def);
    for (int32_t i = 0; i < PROFILE_PROBES; ++i) {
        profile_sum& sum = this_thread_profile.slots[(first + i) % PROFILE_TABLE_SLOTS];
        if (sum.def == def || !sum.def) return sum;
    }
    return this_thread_profile.slots[first];
}

}  // namespace

void clear_profiles(program* prog) {
    start_ticks = profile_ticks();
    start_counter = platform_perf_counter();
    for_each_def(prog, [](worker_def* def) {
        std::lock_guard guard(def->profile_lock);
        def->profile_count = 0;
        def->profile_total = 0;
        def->profile_worst = 0;
    });
}

void add_profile_time_probing(worker_def* def, int64_t ticks) {
    profile_sum& sum = slot_for(def);
    if (sum.def != def) {
        hand_over(sum);
        sum.def = def;
        thread_end_flush.armed = true;
    }
    sum.count++;
    sum.total += ticks;
    if (ticks > sum.worst) sum.worst = ticks;
}

void flush_thread_profile() { flush_table(); }

void print_profile_table(program* prog) {
    flush_thread_profile();
    printf("%-33s%12s%7s%15s%12s\n\n", "Worker", "Total", "Count", "Average", "Worst");
    for_each_def(prog, [](worker_def* def) {
        std::lock_guard guard(def->profile_lock);
        if (def->profile_count <= 0) return;
        double total = static_cast<double>(def->profile_total);
        printf("%-33s%12.0f%7d%15.2f%12.0f\n", def->name, total, def->profile_count,
               total / static_cast<double>(def->profile_count), static_cast<double>(def->profile_worst));
    });
    printf("%.0f ticks per second\n", static_cast<double>(ticks_per_second()));
}

#if !defined(__x86_64__)
int64_t profile_ticks() { return platform_perf_counter(); }
#endif

#else

void clear_profiles(program*) {}
void flush_thread_profile() {}
void print_profile_table(program*) {}
int64_t profile_ticks() { return 0; }

#endif
