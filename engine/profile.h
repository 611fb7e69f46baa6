#pragma once
// The console build's timing of workers: builtin calls and custom-worker instances, by definition. Each thread
// adds to a small table of its own and hands the sums to the definitions' profile fields when an entry is evicted
// or the thread leaves, so threads calling the same builtin do not fight over its lock. The windowed build keeps no
// profile: these do nothing there.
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
// Counts one timed completion of def that took `ticks`.
void add_profile_time(worker_def* def, int64_t ticks);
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
