#pragma once
// Ready queues, worker threads, and the start and stop of the engine.
#include <atomic>
#include <cstdint>

#include "engine/instance.h"
#include "engine/queue.h"
#include "runtime/thread_policy.h"
struct program;
struct datum;

// 1 while the engine runs; clearing it is how every stop is expressed.
extern std::atomic<int16_t> running;
// Top-level program runs still active: Main and every run started by Run@Program. 1 when the engine starts.
extern std::atomic<int32_t> running_programs;

constexpr int32_t DEFAULT_THREAD_COUNT = 4;

// How a run ended, as interp_start returns it.
constexpr int32_t RUN_ENDED = 0;        // Main finished, End ran, or the run has only been started
constexpr int32_t RUN_FATAL_ERROR = 1;  // a fatal run-time error stopped it

// Starts the engine on prog's Main. With run_on_caller set, the calling thread becomes a worker thread and the
// call returns after the engine has stopped, with how the run ended. Thread count <= 0 means the default of 4.
// The words are accepted and not used. The profile table is printed unless quiet mode is on.
int32_t interp_start(int32_t thread_count, int16_t run_on_caller, int32_t word_count, char** words, program* prog);
// Threads that interp_start creates for a thread count (run on caller: the calling thread is one of them).
int32_t threads_to_create(int32_t thread_count, int16_t run_on_caller);

// The one queue of a run under the one-thread policy, or null. Set with the policy when the engine starts and
// cleared when the run ends; the policy can end earlier (a side thread starts), so both are looked at.
extern std::atomic<ready_queue*> lone_queue;

// The queue that a call made ready goes straight into: the run's one queue while the one-thread policy is on.
inline ready_queue* queue_of_one_thread() {
    return one_thread_policy() ? lone_queue.load(std::memory_order_relaxed) : nullptr;
}

// add_queue_batch and add_queue_batch_held when several threads may reach the queues. Returns whether the calls
// were queued.
bool queue_calls_shared(const int32_t* worker_nums, int32_t count, instance* inst, bool held, uint32_t moves_only);

// The one-thread push into q: calls that need `added` more counts of inst (the first may bring its own).
// Always in line: it is on the path of every call, in loops large enough for the compiler to call it otherwise.
// q: the queue, or the cursor of it that the caller holds.
template <class Q>
[[gnu::always_inline]] inline void push_alone_counted(Q& q, const int32_t* worker_nums, int32_t count, instance* inst,
                                                      int32_t added) {
    if (added > 0) {
        inst->in_progress.store(inst->in_progress.load(std::memory_order_relaxed) + added, std::memory_order_relaxed);
    }
    queue_push_alone(q, worker_nums, count, inst);
}

// Queues ready calls of one instance. Bit i of moves_only says that call i only moves a value (a constant, a local,
// an input or an output): with several worker threads such a call stays with the calling worker instead of being
// offered to the others. Under the one-thread policy every call goes into the one queue, in order, by a push of a
// few instructions inline here, as it is on the path of every call.
void add_queue(int32_t worker_num, instance* inst);
inline void add_queue_batch(const int32_t* worker_nums, int32_t count, instance* inst, uint32_t moves_only = 0) {
    if (ready_queue* q = queue_of_one_thread(); q && count > 0) {
        push_alone_counted(q, worker_nums, count, inst, count);
        return;
    }
    queue_calls_shared(worker_nums, count, inst, false, moves_only);
}
// The same for calls of the instance whose count held holds (the run of one of its entries, say): that count
// becomes the first call's, and held is left empty. When nothing was queued, held keeps its count. Once the count
// went, the caller must not touch the instance: the calls may already have run and ended it.
// In line wherever it is used: the one-thread loop runs it after most calls.
[[gnu::always_inline]] inline void add_queue_batch_held(const int32_t* worker_nums, int32_t count,
                                                       unfinished_call& held, uint32_t moves_only = 0) {
    if (ready_queue* q = queue_of_one_thread(); q && count > 0) {
        push_alone_counted(q, worker_nums, count, held.pass_on(), count - 1);
        return;
    }
    if (queue_calls_shared(worker_nums, count, held.counted(), true, moves_only)) held.pass_on();
}
// Whether the engine runs on more than one worker thread.
bool several_worker_threads();
// Whether a call of the run waits in a queue, or is kept for the calling thread to run next.
bool calls_waiting();
// Takes a ready call, waiting while there is none; worker number -2 once running is cleared.
queue_entry get_queue();
// The loop of every worker thread; prints "thread end" when the engine stops.
void worker_thread();

// Completion callback of every top-level Main instance; data (a Program datum, or null) is released.
void program_finished(instance* parent, int32_t worker_num, instance* inst, void* data);
// Adds one to the count of running top-level programs (a run started at run time).
void program_started();

// The stop used by End: clears running, wakes every thread.
void stop_engine();
// The stop after a fatal error: marks the run as failed, clears running and wakes every thread.
void stop_after_fatal_error();
// Clears running and wakes every waiting thread.
void stop_running();
// The engine's test hooks are in engine/test_hooks.h.
