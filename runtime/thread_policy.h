#pragma once
// The engine's two ways of sharing its records. With one worker thread and no side thread, exactly one thread can
// reach values, instances and queues, so the counts and locks on a call's path are plain loads and stores: no
// locked instruction anywhere on that path. Otherwise every count is atomic and every lock is taken.
//
// The policy is chosen when the engine starts, and left only by the one thread that runs everything, before it
// starts a second thread (a listener): that thread sees every plain store made before it was started.
#include <atomic>
#include <cstdint>

#include "runtime/spin_lock.h"

// Read with relaxed loads: a plain move on every processor the engine runs on.
extern std::atomic<bool> one_thread_policy_on;

inline bool one_thread_policy() { return one_thread_policy_on.load(std::memory_order_relaxed); }
// Only the thread that runs the engine alone, or the engine's start, changes the policy. Ending it also clears
// alone_run_goes_on.
void set_one_thread_policy(bool on);

// Set by the engine's start for a run under the one-thread policy, cleared when the policy ends or the engine stops:
// the one thread looks at this alone between two calls, rather than at the policy and the engine's running flag.
extern std::atomic<bool> alone_run_goes_on;

// A lock that only several threads need: taken unless the one-thread policy is on.
struct policy_lock_guard {
    explicit policy_lock_guard(spin_lock& lock) : held_(one_thread_policy() ? nullptr : &lock) {
        if (held_) held_->lock();
    }
    ~policy_lock_guard() {
        if (held_) held_->unlock();
    }
    policy_lock_guard(const policy_lock_guard&) = delete;
    policy_lock_guard& operator=(const policy_lock_guard&) = delete;

    // null when the policy left the lock alone
    spin_lock* held_;
};

// count += n, atomically unless alone (no other thread can reach the count). Returns the count before.
inline int32_t add_to_count(std::atomic<int32_t>& count, int32_t n, bool alone) {
    if (alone) {
        int32_t before = count.load(std::memory_order_relaxed);
        count.store(before + n, std::memory_order_relaxed);
        return before;
    }
    return count.fetch_add(n, std::memory_order_acq_rel);
}

// count += n, atomically unless the one-thread policy is on. Returns the count before.
inline int32_t policy_add(std::atomic<int32_t>& count, int32_t n) { return add_to_count(count, n, one_thread_policy()); }
