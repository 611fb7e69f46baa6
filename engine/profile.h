#pragma once
// The console build's timing of workers: builtin calls and custom-worker instances, by definition. Each thread
// adds to a small table of its own and hands the sums to the definitions' profile fields when an entry is evicted
// or the thread leaves, so threads calling the same builtin do not fight over its lock. The windowed build keeps no
// profile: these do nothing there.
#include <cstddef>
#include <cstdint>

#include "values/company_ids.h"
#include "runtime/progress.h"

struct program;
struct worker_def;

// Whether runs collect the profile: in the console build, unless quiet mode leaves the table out. Without it no
// counter is read per call.
inline bool profile_collected() { return !WINDOWED_BUILD && !quiet_mode(); }

// Clears the profile fields of every definition (at engine start).
void clear_profiles(program* prog);
// Counts one timed completion of def that took `ticks`: in line when def holds the first slot its address picks in
// the calling thread's table, as it does for every call after its first in a run of few definitions; otherwise out
// of line, where the table probes further or hands a slot over.
#if !KAROVEL_WINDOWED
struct profile_sum {
    worker_def* def;  // null when the slot is free
    int32_t count;
    int64_t total;
    int64_t worst;
};
constexpr int32_t PROFILE_TABLE_SLOTS = 64;
// Plain thread-local data, reached without the guard that a thread-local object with a dynamic initialiser or a
// destructor costs at every use.
struct thread_profile {
    profile_sum slots[PROFILE_TABLE_SLOTS];
};
extern constinit thread_local thread_profile this_thread_profile;

// Definitions lie in arrays at regular distances, so their addresses are mixed before they pick a slot.
inline size_t first_profile_slot(const worker_def* def) {
    uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(def)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 58);
}
static_assert(PROFILE_TABLE_SLOTS == 64, "the slot is the top six bits of the mixed address");

void add_profile_time_probing(worker_def* def, int64_t ticks);

inline void add_profile_time(worker_def* def, int64_t ticks) {
    profile_sum& sum = this_thread_profile.slots[first_profile_slot(def)];
    if (sum.def != def) [[unlikely]] {
        add_profile_time_probing(def, ticks);
        return;
    }
    sum.count++;
    sum.total += ticks;
    if (ticks > sum.worst) sum.worst = ticks;
}
#else
inline void add_profile_time(worker_def*, int64_t) {}
#endif
// Hands the calling thread's sums to the definitions.
void flush_thread_profile();
// Prints the profile table: definitions in deflist order whose count is above 0, then the counter frequency.
void print_profile_table(program* prog);
// The counter that the profile reads: processor ticks where there are any. Inline, and read without serialising,
// since every builtin call reads it twice.
#if !KAROVEL_WINDOWED && defined(__x86_64__)
inline int64_t profile_ticks() { return static_cast<int64_t>(__builtin_ia32_rdtsc()); }
#else
int64_t profile_ticks();
#endif
