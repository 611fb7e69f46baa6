#pragma once
// Instances that one worker thread owns. With several worker threads, an instance that no thread but its maker has
// reached (none of its calls was stolen, none finishes elsewhere) is run by the plain loads and stores of the
// one-thread policy: only its maker touches it. A thread that takes such an instance over (a thief of one of its
// calls, a side thread that finishes one of its calls) first clears its mark, and the marks of its callers up to the
// first shared one, and then waits until the maker is done with what it may still be doing plainly.
//
// The maker does its plain accesses inside windows: it opens one by counting its window count up to an odd number
// (an exchange, so that the marks it reads after it are read after the count is seen by all), reads the mark of
// each instance as it touches it, and closes the window by counting up to even. A thread taking over clears the
// marks and then reads the maker's count: even says the maker's next window reads the cleared mark; odd says the
// window may have read it before, and the thread waits until the count moves. A window lasts while a worker runs a
// chain of calls; it is closed around every builtin call (a builtin may block, a socket read, and nobody must wait
// for that) and between two calls when a thread taking over asks for it, so that such a thread waits for one call
// at most. Engine code that a builtin or a side thread calls runs with the window closed, so it takes over what it
// touches first (share_instance), and the instances it makes are shared from the start.
//
// So: an instance's callers are shared when it is (its end may reach them from any thread); an owned instance's
// owned callers have the same owner (a call of an owned instance runs on its owner only); the calls of an owned
// instance wait only in its owner's queue or in what the owner keeps for itself.
#include <atomic>
#include <cstdint>

#include "engine/instance.h"
#include "engine/scheduler_state.h"
#include "model/worker_def.h"
#include "runtime/thread_policy.h"

// Whether the calling thread has a window open.
inline bool window_open() { return (my_thread.window_count & 1u) != 0; }

// Opens a window of the calling worker (nothing for a thread without windows). Only with the window closed.
inline void open_window() {
    std::atomic<uint32_t>* cell = my_thread.window;
    if (!cell) return;
    // seq_cst, an exchange: the marks read after it are read after every thread can see the window open
    cell->exchange(++my_thread.window_count, std::memory_order_seq_cst);
}

// Closes the calling worker's open window.
inline void close_window() {
    std::atomic<uint32_t>* cell = my_thread.window;
    if (!cell) return;
    // release: whoever reads this count sees every plain access the window made
    cell->store(++my_thread.window_count, std::memory_order_release);
}

// Whether the calling thread may reach inst by plain loads and stores: one thread runs alone, or inst is owned,
// which inside a window means owned by the calling thread.
inline bool instance_alone(const instance* inst) { return one_thread_policy() || owned_by_maker(inst); }

// Calls a builtin's function with the calling thread's window closed, and opens it again after.
inline int32_t call_builtin_function(builtin_fn fn, datum** params, exec_context* ctx) {
    if (!window_open()) return fn(params, ctx);
    // the builtin may block: a sleeper must not miss the calls offered before it
    settle_offers();
    close_window();
    int32_t result = fn(params, ctx);
    open_window();
    return result;
}

// Takes inst and its callers over for a thread whose window is closed: clears their marks and waits until no thread
// can still be reaching them plainly. Nothing to do for a shared instance.
void share_instance_slowly(instance* inst);
inline void share_instance(instance* inst) {
    if (inst && owned_by_maker(inst)) share_instance_slowly(inst);
}
// The same at a public way into the engine, which a builtin or a side thread may take: a thread inside a window
// reaches only its own or shared instances there.
inline void share_unless_in_window(instance* inst) {
    if (inst && owned_by_maker(inst) && !window_open()) share_instance_slowly(inst);
}
// Closes the calling worker's open window and opens it again when a thread taking one of its instances over waits
// for it (window_cell::taker_waits). Between calls, inside a window. Returns whether it did: the taker may then own
// what the worker owned before, so a mark read before must be read again.
inline bool let_a_waiting_taker_go() {
    std::atomic<bool>* waits = my_thread.taker_waits;
    if (!waits || !waits->load(std::memory_order_relaxed) || !window_open()) return false;
    waits->store(false, std::memory_order_relaxed);
    close_window();
    open_window();
    return true;
}
// Whether an instance made now by the calling thread is owned by it: made inside one of its windows.
inline bool makes_owned_instances() { return window_open(); }
// A shared instance is being made with caller parent: the parent and its callers become shared too.
void share_owned_callers(instance* parent);
inline void share_callers_of_shared(instance* parent) {
    if (parent && owned_by_maker(parent)) share_owned_callers(parent);
}
// Whether the worker of cell is running its calls, so that a take-over of its instances waits for a call or two at
// most: its window is closed, or it closes it soon when asked. A hint only; a worker may lose its processor later.
bool worker_responds(window_cell& cell);
// Calls taken from worker victim's queue: their owned instances (all the victim's) are taken over by the thief.
void take_over_stolen(engine_run* run, int32_t victim, const queue_entry* taken, int32_t n);
