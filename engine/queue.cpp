// The sectioned ring of the ready queue.
#include "engine/queue.h"

#include <cstdlib>
#include <mutex>

#include "runtime/datum.h"
#include "runtime/thread_policy.h"

namespace {

// Lock held: the ring's steps are those of a queue no other thread can reach.
bool pop_locked(ready_queue* q, queue_entry* out) { return queue_pop_alone(q, &out->worker_num, &out->instance); }

// Lock held: what queue_size_hint needs besides the places, after any step.
void note_full(ready_queue* q) {
    q->full_hint.store(queue_section_count(q) == QUEUE_SECTION_SLOTS, std::memory_order_relaxed);
}

// note_full after a push of at least one entry, which leaves the places equal only in a full ring
void note_full_after_push(ready_queue* q) {
    q->full_hint.store(q->take_at.load(std::memory_order_relaxed) == q->push_at.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
}

// note_full after takes, which never leave a ring full
void note_not_full(ready_queue* q) { q->full_hint.store(false, std::memory_order_relaxed); }

void set_places(ready_queue* q, queue_entry* at) {
    q->take_at.store(at, std::memory_order_relaxed);
    q->push_at.store(at, std::memory_order_relaxed);
}

// Every slot free, and the mark after the last.
void init_section(queue_section* section, queue_section* prev) {
    for (queue_entry& slot : section->slots) slot = queue_entry{QUEUE_SLOT_FREE, nullptr};
    section->slots[QUEUE_SECTION_SLOTS].worker_num = QUEUE_RING_END;
    section->prev_section = prev;
    section->next_section = nullptr;
}

// Makes room for one more entry when the current section is full: moves up to the spare section or pushes a new one,
// whose ring starts at slot 0. The spare's slots are all free: a section is left for good only once it is empty.
void enter_next_section(ready_queue* q) {
    queue_section* current = q->current_section;
    if (!current->next_section) {
        auto* fresh = static_cast<queue_section*>(malloc(sizeof(queue_section)));
        if (!fresh) heap_exhausted();
        init_section(fresh, current);
        current->next_section = fresh;
    }
    q->current_section = current->next_section;
    q->depth.store(q->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

void queue_take_slow(ready_queue* q) {
    queue_section* section = q->current_section;
    // past the ring's end, on at slot 0; an empty ring stays at its end until a push goes there
    if (q->take_at.load(std::memory_order_relaxed)->worker_num == QUEUE_RING_END &&
        section->slots[0].worker_num >= 0) {
        q->take_at.store(section->slots, std::memory_order_relaxed);
        return;
    }
    int32_t depth = q->depth.load(std::memory_order_relaxed);
    if (depth == 0) return;
    // keep this one as the spare, drop the one above it
    if (section->next_section) {
        free(section->next_section);
        section->next_section = nullptr;
    }
    section = section->prev_section;
    q->current_section = section;
    q->depth.store(depth - 1, std::memory_order_relaxed);
    // a section is only left when it is full, and nothing touches it meanwhile; it is taken again from slot 0, and
    // the slot freed there is where the next push goes
    set_places(q, section->slots);
}

void queue_push_slow(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst) {
    queue_entry* at = q->push_at.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < n; ++i) {
        if (at->worker_num == QUEUE_RING_END) at = q->current_section->slots;
        if (at->worker_num != QUEUE_SLOT_FREE) {
            // the ring is full
            enter_next_section(q);
            at = q->current_section->slots;
            q->take_at.store(at, std::memory_order_relaxed);
        }
        at->worker_num = worker_nums[i];
        at->instance = inst;
        ++at;
    }
    q->push_at.store(at, std::memory_order_relaxed);
}

void queue_init(ready_queue* q) {
    q->lock.reset();
    init_section(&q->first_section, nullptr);
    q->current_section = &q->first_section;
    set_places(q, q->first_section.slots);
    q->full_hint.store(false, std::memory_order_relaxed);
    q->depth.store(0, std::memory_order_relaxed);
}

void queue_destroy(ready_queue* q) {
    queue_section* s = q->first_section.next_section;
    while (s) {
        queue_section* next = s->next_section;
        free(s);
        s = next;
    }
    init_section(&q->first_section, nullptr);
    q->current_section = &q->first_section;
    set_places(q, q->first_section.slots);
    q->full_hint.store(false, std::memory_order_relaxed);
    q->depth.store(0, std::memory_order_relaxed);
}

bool queue_push(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst,
                const std::atomic<int32_t>* sleepers, int32_t kept, int32_t* passed_through) {
    policy_lock_guard guard(q->lock);
    int32_t before = queue_size(q);
    if (passed_through && *passed_through != 0 && before == 0) {
        // an empty queue is in its first section: each entry that passed through went in at start and out again
        set_places(q, q->current_section->slots + (queue_ring_start(q) + *passed_through) % QUEUE_SECTION_SLOTS);
        *passed_through = 0;
    }
    queue_push_alone(q, worker_nums, n, inst);
    if (n > 0) note_full_after_push(q);
    // a sleeper counts itself in before it looks at this queue under this lock: it sees these entries, or we see it
    return before <= kept && before + n > kept && sleepers && sleepers->load(std::memory_order_relaxed) > 0;
}

bool queue_has_entries(ready_queue* q) {
    policy_lock_guard guard(q->lock);
    // the look before a sleep: the hint is set right for the looks after it, whatever steps left it
    note_full(q);
    return queue_size(q) > 0;
}

void queue_note_full(ready_queue* q) {
    policy_lock_guard guard(q->lock);
    note_full(q);
}

bool queue_pop(ready_queue* q, queue_entry* out) {
    policy_lock_guard guard(q->lock);
    bool took = pop_locked(q, out);
    note_not_full(q);
    return took;
}
