#pragma once
// Threads beside the worker threads that wait in blocking calls of their own (a listener in accept, a read of
// standard input). The engine knows each while it runs, so that a stop wakes it out of its wait and the engine's
// start can let it leave before the run ends.
#include <chrono>

struct side_thread {
    // Called when the engine stops, under the list's mutex; wakes the thread's wait and never blocks. True when the
    // thread touches nothing of the engine from then on, although it may still wait (a read of standard input cannot
    // be woken): the stop then takes it off the list at once, so the end of the run does not wait for it.
    bool (*wake)(void* arg);
    void* arg;
    side_thread* next;        // the engine's list
};

// Adds t to the engine's list. False when the engine is not running: a stop has come or will not come, so the thread
// must not start to wait for it.
bool side_thread_join(side_thread* t);
// Takes t off the list; once it returns, t's wake is not running and is not called again.
void side_thread_leave(side_thread* t);
// The stop's part: wakes every side thread on the list. Those whose wake said they are done with the engine are
// taken off it; the others leave on their own.
void wake_side_threads();
// Whether any side thread is on the list.
bool side_threads_running();
// Waits at most `limit` for every side thread to leave; true when they all did.
bool wait_for_side_threads(std::chrono::milliseconds limit);
