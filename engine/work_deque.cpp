// A worker's own queue of ready calls: the steps that take the lock.
#include "engine/work_deque.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "runtime/datum.h"

namespace {

queue_entry* new_ring(int64_t slots) {
    auto* ring = static_cast<queue_entry*>(malloc(static_cast<size_t>(slots) * sizeof(queue_entry)));
    if (!ring) heap_exhausted();
    return ring;
}

// Lock held: a ring of twice the slots, as often as it takes for the entries and DEQUE_STEAL_MAX more.
void grow_ring(work_deque* d, int64_t t, int64_t b) {
    int64_t slots = d->mask + 1;
    while (b - t > slots - 1 - DEQUE_STEAL_MAX) slots *= 2;
    queue_entry* ring = new_ring(slots);
    for (int64_t i = t; i < b; ++i) ring[i & (slots - 1)] = d->slots[i & d->mask];
    // only the lock's holder reads the slots besides the owner, which is here
    free(d->slots);
    d->slots = ring;
    d->mask = slots - 1;
}

}  // namespace

void deque_init(work_deque* d) {
    d->bottom.store(0, std::memory_order_relaxed);
    d->top.store(0, std::memory_order_relaxed);
    d->slots = new_ring(DEQUE_FIRST_SLOTS);
    d->mask = DEQUE_FIRST_SLOTS - 1;
    d->lock.reset();
}

void deque_destroy(work_deque* d) {
    free(d->slots);
    d->slots = nullptr;
    d->mask = -1;
    d->bottom.store(0, std::memory_order_relaxed);
    d->top.store(0, std::memory_order_relaxed);
}

bool deque_has_entries(work_deque* d) {
    std::lock_guard guard(d->lock);
    int64_t t = d->top.load(std::memory_order_relaxed);
    return d->bottom.load(std::memory_order_seq_cst) > t;
}

void deque_push_growing(work_deque* d, int32_t worker_num, instance* inst) {
    std::lock_guard guard(d->lock);
    // under the lock no claim is in flight: top is exact
    int64_t t = d->top.load(std::memory_order_relaxed);
    int64_t b = d->bottom.load(std::memory_order_relaxed);
    if (b - t > d->mask - DEQUE_STEAL_MAX) grow_ring(d, t, b);
    queue_entry& slot = d->slots[b & d->mask];
    slot.worker_num = worker_num;
    slot.instance = inst;
    d->bottom.store(b + 1, std::memory_order_release);
}

bool deque_take_meeting_thief(work_deque* d, int64_t b, queue_entry* out) {
    std::lock_guard guard(d->lock);
    // a thief that claimed the entry at b kept it; one that saw this take first gave it back
    int64_t t = d->top.load(std::memory_order_relaxed);
    if (b < t) {
        // empty: bottom back up to top, where the take found it
        d->bottom.store(t, std::memory_order_release);
        return false;
    }
    const queue_entry& slot = d->slots[b & d->mask];
    out->worker_num = slot.worker_num;
    out->instance = slot.instance;
    return true;
}

int32_t deque_steal(work_deque* d, queue_entry* out, int32_t max) {
    if (deque_size_hint(d) == 0) return 0;
    std::lock_guard guard(d->lock);
    // only the lock's holder writes top
    int64_t t = d->top.load(std::memory_order_relaxed);
    int64_t b = d->bottom.load(std::memory_order_acquire);
    int64_t n = std::min<int64_t>(max, (b - t + 1) / 2);
    if (n <= 0) return 0;
    // claim first, then look at bottom again: an owner taking meanwhile sees the claim, or is seen here
    d->top.store(t + n, std::memory_order_seq_cst);
    b = d->bottom.load(std::memory_order_seq_cst);
    if (t + n > b) {
        // the owner took some of them: what lies at bottom and above is its own
        n = std::max<int64_t>(b - t, 0);
        d->top.store(t + n, std::memory_order_seq_cst);
    }
    // the slots below the bottom just read were written before it was stored, and the owner writes none of them
    // while the lock is held
    for (int64_t i = 0; i < n; ++i) out[i] = d->slots[(t + i) & d->mask];
    return static_cast<int32_t>(n);
}
