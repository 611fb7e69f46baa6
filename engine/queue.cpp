// The sectioned ring of the ready queue.
#include "engine/queue.h"

#include <cstdlib>
#include <mutex>

#include "runtime/datum.h"
#include "runtime/thread_policy.h"

namespace {

// Lock held: the ring's steps are those of a queue no other thread can reach.
bool pop_locked(ready_queue* q, queue_entry* out) { return queue_pop_alone(q, &out->worker_num, &out->instance); }

}  // namespace

void queue_enter_next_section(ready_queue* q) {
    queue_section* current = q->current_section;
    if (!current->next_section) {
        auto* fresh = static_cast<queue_section*>(malloc(sizeof(queue_section)));
        if (!fresh) heap_exhausted();
        fresh->prev_section = current;
        fresh->next_section = nullptr;
        current->next_section = fresh;
    }
    q->current_section = current->next_section;
    q->start = 0;
    q->count.store(0, std::memory_order_relaxed);
    q->depth.store(q->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

queue_entry queue_take_below(ready_queue* q) {
    int32_t depth = q->depth.load(std::memory_order_relaxed);
    if (depth == 0) return queue_entry{-1, nullptr};
    queue_section* current = q->current_section;
    // keep this one as the spare, drop the one above it
    if (current->next_section) {
        free(current->next_section);
        current->next_section = nullptr;
    }
    q->current_section = current->prev_section;
    q->depth.store(depth - 1, std::memory_order_relaxed);
    // a section is only left when it is full, and nothing touches it meanwhile
    q->start = 0;
    q->count.store(QUEUE_SECTION_SLOTS, std::memory_order_relaxed);
    return queue_take_alone(q);
}

// What fits goes into the current section, the rest into the sections above it.
void queue_push_alone_across(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst) {
    int32_t fits = QUEUE_SECTION_SLOTS - q->count.load(std::memory_order_relaxed);
    queue_push_alone(q, worker_nums, fits, inst);
    queue_enter_next_section(q);
    queue_push_alone(q, worker_nums + fits, n - fits, inst);
}

void queue_init(ready_queue* q) {
    q->lock.reset();
    q->first_section.prev_section = nullptr;
    q->first_section.next_section = nullptr;
    q->current_section = &q->first_section;
    q->start = 0;
    q->count.store(0, std::memory_order_relaxed);
    q->depth.store(0, std::memory_order_relaxed);
}

void queue_destroy(ready_queue* q) {
    queue_section* s = q->first_section.next_section;
    while (s) {
        queue_section* next = s->next_section;
        free(s);
        s = next;
    }
    q->first_section.next_section = nullptr;
    q->current_section = &q->first_section;
    q->start = 0;
    q->count.store(0, std::memory_order_relaxed);
    q->depth.store(0, std::memory_order_relaxed);
}

bool queue_push(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst,
                const std::atomic<int32_t>* sleepers, int32_t kept, int32_t* passed_through) {
    policy_lock_guard guard(q->lock);
    int32_t before = queue_size(q);
    if (passed_through && *passed_through != 0 && before == 0) {
        // an empty queue is in its first section: each entry that passed through went in at start and out again
        q->start = (q->start + *passed_through) % QUEUE_SECTION_SLOTS;
        *passed_through = 0;
    }
    queue_push_alone(q, worker_nums, n, inst);
    // a sleeper counts itself in before it looks at this queue under this lock: it sees these entries, or we see it
    return before <= kept && before + n > kept && sleepers && sleepers->load(std::memory_order_relaxed) > 0;
}

bool queue_push_entries(ready_queue* q, const queue_entry* entries, int32_t n, const std::atomic<int32_t>* sleepers,
                        int32_t kept) {
    policy_lock_guard guard(q->lock);
    int32_t before = queue_size(q);
    for (int32_t i = 0; i < n; ++i) queue_push_alone(q, &entries[i].worker_num, 1, entries[i].instance);
    return before <= kept && before + n > kept && sleepers && sleepers->load(std::memory_order_relaxed) > 0;
}

bool queue_has_entries(ready_queue* q) {
    policy_lock_guard guard(q->lock);
    return queue_size(q) > 0;
}

bool queue_pop(ready_queue* q, queue_entry* out) {
    policy_lock_guard guard(q->lock);
    return pop_locked(q, out);
}

int32_t queue_pop_some(ready_queue* q, queue_entry* out, int32_t max) {
    policy_lock_guard guard(q->lock);
    int32_t taken = 0;
    while (taken < max && pop_locked(q, out + taken)) ++taken;
    return taken;
}
