#pragma once
// Threads, yielding and the performance counter, in the small form the interpreter needs.
#include <cstdint>

using platform_thread_fn = void (*)(void* arg);

// Starts a detached thread with the default stack size running fn(arg). Returns false when it could not start.
bool platform_thread_start(platform_thread_fn fn, void* arg);
// platform_thread_start of a thread that should start running at once beside a busy caller: it starts on another
// processor than the caller's, when the process may use another, and may then run on any the caller may.
bool platform_thread_start_elsewhere(platform_thread_fn fn, void* arg);

// Gives up the rest of the calling thread's time slice.
void platform_yield() noexcept;

// A monotonic high-resolution counter and its ticks per second.
int64_t platform_perf_counter() noexcept;
int64_t platform_perf_frequency() noexcept;
