#pragma once
// A worker's own queue of ready calls when several worker threads run: its owner adds calls at the bottom and takes
// the newest back from there without a lock, and other threads (thieves) take the oldest from the top, under a lock
// that only thieves take, and the owner when it meets one.
//
// The entries are bottom - top, at ring positions top .. bottom - 1. Only the owner writes bottom. top is written
// under the lock: a thief claims the oldest entries by moving top on first and reading bottom after, and the
// owner's take moves bottom back first and reads top after, both seq_cst, so that of an owner and a thief reaching
// for the same entries at least one sees the other: an owner that sees a claim on the entry it takes finishes its
// take under the lock, and a thief that sees the owner's take gives back what it claimed beyond bottom before it
// reads a slot. The owner's push is two plain stores and a release store of bottom.
//
// The ring grows, under the lock, when the owner finds fewer than DEQUE_STEAL_MAX free slots: the slots a thief has
// claimed and is still reading (never more than that) are not written over meanwhile. Only the lock's holder reads
// the slots and their array besides the owner, so the array that the ring grew out of is freed at once.
#include <atomic>
#include <cstdint>

#include "engine/queue.h"
#include "runtime/spin_lock.h"

struct instance;

// The most entries one steal takes: half of what the victim holds, up to this.
constexpr int32_t DEQUE_STEAL_MAX = 256;
// Slots of a fresh ring; it doubles as it fills.
constexpr int64_t DEQUE_FIRST_SLOTS = 1024;
static_assert(DEQUE_FIRST_SLOTS > 2 * DEQUE_STEAL_MAX && (DEQUE_FIRST_SLOTS & (DEQUE_FIRST_SLOTS - 1)) == 0);

struct work_deque {
    // The owner's line: thieves read bottom, the rest only under the lock.
    alignas(64) std::atomic<int64_t> bottom;  // one past the newest entry; written by the owner only
    queue_entry* slots;                       // the ring; replaced by the owner under the lock
    int64_t mask;                             // its number of slots less one
    // The thieves' line.
    alignas(64) std::atomic<int64_t> top;     // the oldest entry; written under the lock
    spin_lock lock;
};

// An empty deque with a fresh ring, and freeing its ring. Only while no other thread reaches it.
void deque_init(work_deque* d);
void deque_destroy(work_deque* d);

// The entries of d, read without the lock: a hint to find work by (a claim in flight may hide a few for a moment).
inline int64_t deque_size_hint(const work_deque* d) {
    int64_t n = d->bottom.load(std::memory_order_relaxed) - d->top.load(std::memory_order_relaxed);
    return n > 0 ? n : 0;
}
// Whether d holds an entry, looked at under its lock (no claim in flight), bottom read seq_cst: a thread that counts
// itself in as a sleeper by a seq_cst operation and then looks here sees every entry pushed before the owner's next
// seq_cst operation on bottom (deque_take, deque_fence).
bool deque_has_entries(work_deque* d);

// The owner's steps, out of line: the push when the ring is nearly full, the take that meets a thief.
void deque_push_growing(work_deque* d, int32_t worker_num, instance* inst);
bool deque_take_meeting_thief(work_deque* d, int64_t b, queue_entry* out);

// The owner adds a call. Only the owner.
inline void deque_push(work_deque* d, int32_t worker_num, instance* inst) {
    int64_t b = d->bottom.load(std::memory_order_relaxed);
    // a top read late only makes the ring look fuller. acquire: the slot written here is reused only once top has
    // passed it by more than a steal's claim, so a later steal moved top there, under the thieves' lock taken after
    // the thief that read the slot left it
    int64_t t = d->top.load(std::memory_order_acquire);
    if (b - t > d->mask - DEQUE_STEAL_MAX) [[unlikely]] return deque_push_growing(d, worker_num, inst);
    queue_entry& slot = d->slots[b & d->mask];
    slot.worker_num = worker_num;
    slot.instance = inst;
    // release: a thief that reads this bottom reads the slot as written
    d->bottom.store(b + 1, std::memory_order_release);
}

// The owner takes its newest call; false when d is empty. Only the owner. Its store of bottom is seq_cst (an
// exchange), which is the one locked instruction of a take.
inline bool deque_take(work_deque* d, queue_entry* out) {
    int64_t b = d->bottom.load(std::memory_order_relaxed) - 1;
    d->bottom.store(b, std::memory_order_seq_cst);
    int64_t t = d->top.load(std::memory_order_seq_cst);
    // an empty deque, or a thief's claim that may reach the entry at b
    if (b < t) [[unlikely]] return deque_take_meeting_thief(d, b, out);
    const queue_entry& slot = d->slots[b & d->mask];
    out->worker_num = slot.worker_num;
    out->instance = slot.instance;
    return true;
}

// A seq_cst operation on bottom by the owner, for what follows it to be ordered after every push before it.
inline void deque_fence(work_deque* d) {
    d->bottom.fetch_add(0, std::memory_order_seq_cst);
}

// A thief takes the oldest entries of d, oldest first into out: half of them (rounded up), at most max. Returns how
// many. Any thread but the owner.
int32_t deque_steal(work_deque* d, queue_entry* out, int32_t max);
