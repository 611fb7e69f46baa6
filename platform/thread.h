#pragma once
// Threads, yielding and the performance counter, in the small form the interpreter needs.
#include <cstdint>

using platform_thread_fn = void (*)(void* arg);

// Starts a detached thread with the default stack size running fn(arg). Returns false when it could not start.
bool platform_thread_start(platform_thread_fn fn, void* arg);

// Gives up the rest of the calling thread's time slice.
void platform_yield() noexcept;

// A monotonic high-resolution counter and its ticks per second.
int64_t platform_perf_counter() noexcept;
int64_t platform_perf_frequency() noexcept;

// A fence that every running thread of the process passes through before it returns: what another thread did
// before a compiler barrier is then seen by the caller, or the caller's earlier stores are seen by that thread after
// the barrier. Costs a few microseconds, for a side that is rarely taken against one that runs all the time with no
// fence of its own. platform_register_process_fence() asks for it once and says whether the system offers it;
// platform_process_fence() must only be used after that said yes.
bool platform_register_process_fence() noexcept;
void platform_process_fence() noexcept;
