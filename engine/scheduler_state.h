#pragma once
// What the worker threads (engine/worker_threads.cpp), the queue policy (engine/queue_policy.cpp) and the sharing of
// owned instances (engine/sharing.*) share: the record of one start of the engine and the calling thread's part in
// it. Only those files include this.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/queue.h"
#include "engine/scheduler.h"
#include "engine/work_deque.h"
#include "runtime/thread_policy.h"

struct instance;

// A worker's window count (engine/sharing.h): odd while the worker may reach instances it owns by plain accesses.
// Only the worker writes it; a thread that takes one of its instances over reads it. A line of its own, as the
// worker writes it around every builtin call.
struct alignas(64) window_cell {
    std::atomic<uint32_t> count{0};
    // Set by a thread taking one of the worker's instances over while the window is open: the worker then closes
    // it after the call it is running instead of after its usual run of calls, so the taker waits for one call.
    // Only a hint: the count alone says when the wait is over. On the count's line, which the worker reads anyway.
    std::atomic<bool> taker_waits{false};
};

// The queues and wake-up state of one start of the engine. A run is never freed: a thread that is still finishing
// a call after the engine stopped keeps using its own run, and calls left in its queues stay reachable.
// Every busy thread reads the first three fields on its hot path, and idle threads write the counters below as they
// look for work: each counter has a cache line of its own, or every look would cost the busy threads a miss.
struct engine_run {
    int32_t num_workers;
    // With one worker thread its queue, which is also the shared one; with several, the shared one only.
    ready_queue* queues;
    ready_queue* shared;   // where threads outside the pool add calls
    work_deque* deques;    // with several worker threads, one per worker thread; else null
    window_cell* windows;  // one per worker thread

    // Sleeping: a thread counts itself in, notes the wake count, looks at every queue and only then waits for the
    // count to move. Whoever adds work that a sleeper may have missed, or stops the engine, moves the count. No
    // sleeper resets anything another sleeper relies on, so no wake-up can be lost between two of them.
    alignas(64) std::atomic<int32_t> sleepers{0};  // threads that counted themselves in before their last look
    // A worker's call left over in its own queue is never lost: the worker itself comes back to it. Waking a
    // sleeper for it is only a way to share the work, and a costly one (a system call on the worker's path), so
    // it is skipped while a thread is looking for work or a woken one has not started looking yet.
    alignas(64) std::atomic<int32_t> looking{0};
    alignas(64) std::atomic<bool> wake_in_flight{false};
    alignas(64) std::mutex wake_mutex;  // this and what follows are touched only to sleep, wake and stop
    std::condition_variable wake_changed;
    uint64_t wake_count = 0;  // guarded by wake_mutex
    std::atomic<int32_t> created_alive{0};  // created threads that have not left their loops
    std::atomic<bool> stopped_by_fatal_error{false};
    std::mutex left_mutex;
    std::condition_variable left_changed;
};

extern std::atomic<engine_run*> current_run;

// With several worker threads the order of calls is free, so a run always keeps one call it made ready and runs it
// next: the values it just wrote are still in this core's cache, and the tree of calls is walked depth first on
// each thread while the other threads take the oldest calls. After this many kept calls in a row the thread goes
// back to its queue when calls wait there, so that they are not held up by an endless chain (keeps_calls).
constexpr int32_t KEPT_CALLS_IN_A_ROW = 256;
// With several worker threads a call that only moves a value (a constant, a local, an input, an output) costs far
// less than a steal of it, and a thief that takes one goes on with the instance's next calls on its own core: a
// sequential recursion then hopped to another core at every level. Such calls wait in the worker's private list,
// seen by no other thread, and the worker runs them before its kept call. A full list sends the rest to the queue.
// Hiding them never holds one up behind a call that blocks (Get Input): a thread starts a call only once it holds no
// kept calls, and a call makes others ready only when it returns.
constexpr int32_t PRIVATE_CALLS = 32;

// What a thread knows of the engine while it is one of its worker threads: its run, its queue, and the calls it keeps
// for itself. Every thread has one (my_thread) and only that thread touches it, so nothing here is atomic. The fields
// the path of every call reads come first.
struct worker_thread_state {
    // The queue the thread owns as the one worker of run, or null: the queue that owned_queue(active_run()) finds,
    // kept at hand.
    ready_queue* queue = nullptr;
    // The deque the thread owns as one of several workers of run, or null.
    work_deque* deque = nullptr;
    // Calls pushed into the deque since its owner last looked for sleepers after a seq_cst operation on its bottom
    // (settle_offers): a sleeper may have looked at the deque before they were there.
    bool offers_unsettled = false;
    // A run that makes exactly one call ready while its thread's own queue is empty would push it and pop it
    // straight back: that call is kept here instead and run next by the same thread, with no queue lock and no queue
    // count. Open only while a worker loop runs a call, so a call is only ever kept for the loop that will run it.
    // The kept call is two fields, written and read a field at a time: copying the pair as one 16-byte value right
    // after two narrower stores wrote it waits for them to reach the cache, a stall on every kept call.
    bool next_call_open = false;
    int32_t next_call_worker = -1;          // the kept call's entry, valid while next_call_instance is set
    instance* next_call_instance = nullptr;  // the kept call's instance, or null when no call is kept
    // Calls kept because the thread's own queue was empty, each of which a push and a pop would have moved the
    // queue's start on by one: the queue counts them in at the thread's next push into it (queue_push), so that the
    // order stays exactly the queue's once more than a section's worth of calls wait and the ring's positions show.
    int32_t passed_through = 0;
    int32_t kept_calls = 0;     // calls kept in a row since the thread last took one from its queue
    // How many calls in a row a run of an owned instance may keep for the thread by plain stores before the queue
    // policy looks at its queue: KEPT_CALLS_IN_A_ROW while a worker of several runs a chain of calls (next_call_open),
    // 0 otherwise (one worker keeps the queue's order, and outside a chain nothing is kept).
    int32_t keep_limit = 0;
    int32_t private_count = 0;  // calls in the private list
    // The thread's window count in run->windows, or null when it opens no windows (it is no worker), and what it
    // last stored there, odd while a window is open.
    std::atomic<uint32_t>* window = nullptr;
    uint32_t window_count = 0;
    std::atomic<bool>* taker_waits = nullptr;  // the taker_waits of the thread's window cell, or null
    engine_run* run = nullptr;  // the run the thread is a worker of, or null
    int32_t index = -1;         // its place in run->deques and run->windows (0 with one worker), or -1
    // The private list, newest last; two arrays, for the reason the kept call is two fields.
    int32_t private_workers[PRIVATE_CALLS] = {};
    instance* private_instances[PRIVATE_CALLS] = {};
};

extern thread_local constinit worker_thread_state my_thread;

// The run the calling thread works for, or else the current one.
inline engine_run* active_run() { return my_thread.run ? my_thread.run : current_run.load(std::memory_order_acquire); }
// Whether running is set.
inline bool engine_running() { return running.load(std::memory_order_seq_cst) != 0; }
// New work wakes one sleeper; a stop wakes them all. A woken thread that finds more work than it takes wakes the
// next one in turn.
void wake_sleepers(engine_run* run, bool everyone = false);
// For a call left over in the calling worker's own queue: whether a sleeper should be woken to share it.
bool worth_waking(engine_run* run);
// Whether any queue of run holds an entry, read without the locks.
bool any_work_unlocked(engine_run* run);
// Looks at every queue under its lock; run after counting in as a sleeper.
bool any_work_locked(engine_run* run);
// Sleeps until work may have arrived or the engine stopped.
void sleep_until_work(engine_run* run);

// Own queue, then the shared one, then the other threads' queues from the next one on. Unless patient, a worker
// that lost its processor is not stolen from (worker_responds).
bool find_work(engine_run* run, queue_entry* out, bool patient = true);
// The next call this thread kept for itself: a private one first, then the kept call.
inline bool take_kept_call(int32_t* worker_num, instance** inst) {
    if (my_thread.private_count > 0) {
        int32_t last = --my_thread.private_count;
        *worker_num = my_thread.private_workers[last];
        *inst = my_thread.private_instances[last];
        return true;
    }
    if (!my_thread.next_call_instance) return false;
    *worker_num = my_thread.next_call_worker;
    *inst = my_thread.next_call_instance;
    my_thread.next_call_instance = nullptr;
    return true;
}
// Waking for the calls a worker pushes into its own deque. A push only stores: a sleeper that looked at the deque
// just before may have missed it, so before the worker can wait for anything it looks for sleepers once, after a
// seq_cst operation on the deque's bottom (a sleeper counts itself in by a seq_cst operation before it reads that
// bottom, so it saw the calls, or is seen). Its next take from the deque is such an operation; so is a fence before
// a builtin's call, which may block, and the pushes of a worker outside a window, which may be inside one, settle at
// once. Then one sleeper is woken when calls are left in the deque.
// Wakes a sleeper for the calls left in the calling worker's deque; after a seq_cst operation on its bottom.
void wake_for_calls_left(engine_run* run);
inline void settle_offers_after_fence() {
    my_thread.offers_unsettled = false;
    engine_run* run = my_thread.run;
    if (run->sleepers.load(std::memory_order_seq_cst) != 0) [[unlikely]] wake_for_calls_left(run);
}
// The same with a fence of its own, when calls are unsettled.
inline void settle_offers() {
    if (!my_thread.offers_unsettled) return;
    deque_fence(my_thread.deque);
    settle_offers_after_fence();
}
// The calling worker takes the newest call of its own deque, and settles what it pushed before. False when empty.
inline bool take_from_own_deque(queue_entry* out) {
    work_deque* d = my_thread.deque;
    if (deque_size_hint(d) == 0) return false;
    bool took = deque_take(d, out);
    if (my_thread.offers_unsettled) settle_offers_after_fence();
    return took;
}

// Queues the call `to` of inst, an instance the calling worker owns, in the worker's own deque for other threads to
// steal: what the queue policy does with a call that a worker which keeps calls may not keep. counted: the call
// brings a count of inst; else it is counted here, plainly. Inside the worker's window (where owned instances are
// reached), so the sleepers are looked for later (settle_offers).
[[gnu::always_inline]] inline void offer_owned_call(const int32_t* to, instance* inst, bool counted) {
    // the call keeps the instance alive: counted before another thread can take it; only this worker reaches the
    // count of an owned instance
    if (!counted) add_to_count(inst->in_progress, 1, true);
    deque_push(my_thread.deque, *to, inst);
    my_thread.offers_unsettled = true;
}

// queue_calls_shared of one call `to` of inst, an instance the calling worker owns, from inside its window: the call
// stays with the worker when keep_for_this_thread would keep it, by plain stores (the private list when it only moves
// a value, else the kept call when there is none yet and held brings its count), and otherwise is offered in the
// worker's own queue (offer_owned_call).
// A count that held holds (of inst) goes with the call; an empty held has inst counted anew, plainly, as it is owned.
[[gnu::always_inline]] inline void queue_owned_call(const int32_t* to, instance* inst, bool moves,
                                                    unfinished_call& held) {
    // my_thread is named at each use rather than bound to a reference: in the address and undefined-behaviour
    // sanitizer build, gcc 12 compiled the null check of such a reference here to test flags that the load before
    // it had set, and 262 unit tests failed
    bool kept = false;
    if (my_thread.kept_calls < my_thread.keep_limit) [[likely]] {
        if (moves && my_thread.private_count < PRIVATE_CALLS) {
            int32_t n = my_thread.private_count++;
            my_thread.private_workers[n] = *to;
            my_thread.private_instances[n] = inst;
            kept = true;
        } else if (held.held() && !my_thread.next_call_instance) {
            my_thread.next_call_worker = *to;
            my_thread.next_call_instance = inst;
            kept = true;
        } else {
            // the worker keeps calls, but not this one: it goes to the worker's queue, where others may steal it
            offer_owned_call(to, inst, held.held());
            held.pass_on();
            return;
        }
    }
    if (kept) [[likely]] {
        if (!held.pass_on()) add_to_count(inst->in_progress, 1, true);
        return;
    }
    if (!held.held()) {
        queue_calls_shared(to, 1, inst, false, moves ? 1u : 0u);
    } else if (queue_calls_shared(to, 1, inst, true, moves ? 1u : 0u)) {
        held.pass_on();
    }
}

// The calls kept for this thread when the engine stopped: they stay unrun in the queue, like the calls already there,
// so that their instances stay reachable.
void leave_in_queue(int32_t worker_num, instance* inst);
void leave_kept_calls_in_queue();
