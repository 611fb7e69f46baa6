#pragma once
// The ready queue: a stack of rings of 512 calls. Entries are added to and taken from the current section only;
// a new section is pushed when the current one is full, so when more than 512 calls wait, the newest section runs
// before the full ones below it. After leaving a section the queue keeps at most one empty spare section above.
//
// A section that empties is left only when the next entry is taken, not at once. The order is the same: a push in
// between would have gone into that section again (it is the spare above the full one, reused from slot 0), so
// the emptied section is set back to slot 0 and stays current until a take finds it empty. Work that waits near a
// section's end (a recursion that keeps 512 calls waiting) then pushes and takes within one section instead of
// entering a section and leaving it on every call.
#include <atomic>
#include <cstdint>

#include "runtime/spin_lock.h"

struct instance;

constexpr int32_t QUEUE_SECTION_SLOTS = 512;
static_assert((QUEUE_SECTION_SLOTS & (QUEUE_SECTION_SLOTS - 1)) == 0, "a position in a ring is taken by a mask");

struct queue_entry {
    int32_t worker_num;  // entry index in the instance's body, never negative in a queue; -2 when the engine stopped
    struct instance* instance;
};

struct queue_section {
    queue_entry slots[QUEUE_SECTION_SLOTS];
    queue_section* prev_section;
    queue_section* next_section;
};

struct alignas(64) ready_queue {
    spin_lock lock;                  // guards everything below; count and depth are also read without it
    queue_section* current_section;  // where entries are added and taken
    int32_t start;                   // oldest entry of current_section's ring
    std::atomic<int32_t> count;      // entries in current_section's ring
    // Sections below the current one. They are all full (a section is only left when it is full, and nothing
    // touches it meanwhile), so the queue holds depth * QUEUE_SECTION_SLOTS + count entries: no total is kept up
    // to date on every push and pop.
    std::atomic<int32_t> depth;
    queue_section first_section;     // the bottom of the stack, never freed
};

// The entries in all sections of q. Exact under q's lock or when no other thread can reach q; read without the lock
// it is a hint to find work by, which a thread that means to sleep checks again under the lock.
inline int32_t queue_size(const ready_queue* q) {
    return q->depth.load(std::memory_order_relaxed) * QUEUE_SECTION_SLOTS + q->count.load(std::memory_order_relaxed);
}

// An empty queue whose current section is its first one. Frees nothing: use on a fresh or drained queue.
void queue_init(ready_queue* q);
// Frees every heap section of a queue nobody uses any more; entries left in it are dropped.
void queue_destroy(ready_queue* q);
// Adds n entries of one instance in array order under one lock. Returns true when a sleeping thread should be
// woken: *sleepers (read under the lock, so that a thread counting itself in before it looks cannot be missed) is
// not 0, and the queue held at most `kept` entries before and holds more after. sleepers may be null.
// passed_through, when given, counts entries the queue's owner ran at once instead of adding them to its empty
// queue and taking them straight back: each would have moved `start` on by one. They are counted into `start`
// first, when the queue is still empty (then *passed_through becomes 0; otherwise an entry added from outside came
// in between, and they wait for the queue's next empty moment).
bool queue_push(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst,
                const std::atomic<int32_t>* sleepers, int32_t kept, int32_t* passed_through = nullptr);
// queue_push of n entries of any instances, in array order under one lock (the calls a thief stole).
bool queue_push_entries(ready_queue* q, const queue_entry* entries, int32_t n, const std::atomic<int32_t>* sleepers,
                        int32_t kept);
// Takes up to max of the oldest entries of the current section, in order, as queue_pop would; returns how many.
int32_t queue_pop_some(ready_queue* q, queue_entry* out, int32_t max);
// Whether the queue holds an entry, looked at under its lock.
bool queue_has_entries(ready_queue* q);
// Takes the oldest entry of the current section. False when the queue is empty.
bool queue_pop(ready_queue* q, queue_entry* out);

// The rare steps of the two below, out of line. Lock held, or no other thread can reach q.
// Makes room for one more entry when the current section is full: moves up to the spare section or pushes a new one.
void queue_enter_next_section(ready_queue* q);
// queue_take_alone when the current section is empty: worker number -1 when the queue is empty, else goes
// down to the section below (which is full), keeping the emptied one as the spare, and takes its first entry.
queue_entry queue_take_below(ready_queue* q);
// queue_push_alone of entries that do not all fit in the current section.
void queue_push_alone_across(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst);

// queue_push and queue_pop for a queue that no other thread can reach (the one-thread policy): no lock, nobody to
// wake, and inline, as they are on the path of every call. queue_push and queue_pop take these same steps under
// the queue's lock. count is atomic only for the readers of a queue that several threads share; here its relaxed
// loads and stores are plain moves.
[[gnu::always_inline]] inline void queue_push_alone(ready_queue* q, const int32_t* worker_nums, int32_t n,
                                                  instance* inst) {
    int32_t count = q->count.load(std::memory_order_relaxed);
    if (count + n > QUEUE_SECTION_SLOTS) return queue_push_alone_across(q, worker_nums, n, inst);
    queue_section* section = q->current_section;
    int32_t end = q->start + count;
    for (int32_t i = 0; i < n; ++i) {
        // start and count are each below a section's size, so one wrap at most
        queue_entry& slot = section->slots[(end + i) & (QUEUE_SECTION_SLOTS - 1)];
        slot.worker_num = worker_nums[i];
        slot.instance = inst;
    }
    q->count.store(count + n, std::memory_order_relaxed);
}

// The oldest entry of the current section, taken; its worker number is -1 when the queue is empty. The entry is read
// a field at a time: when the queue is short the entry was written a moment ago, a field at a time, and reading it
// as one 16-byte value would wait for those stores to reach the cache. It comes back in two registers.
inline queue_entry queue_take_alone(ready_queue* q) {
    int32_t count = q->count.load(std::memory_order_relaxed);
    if (count == 0) return queue_take_below(q);
    queue_section* section = q->current_section;
    int32_t start = q->start;
    queue_entry e;
    e.worker_num = section->slots[start].worker_num;
    e.instance = section->slots[start].instance;
    q->count.store(count - 1, std::memory_order_relaxed);
    int32_t next = (start + 1) & (QUEUE_SECTION_SLOTS - 1);
    // an emptied section above a full one stands for the spare that a push would enter: from slot 0
    if (count == 1 && q->depth.load(std::memory_order_relaxed) != 0) next = 0;
    q->start = next;
    return e;
}

inline bool queue_pop_alone(ready_queue* q, int32_t* worker_num, instance** inst) {
    queue_entry e = queue_take_alone(q);
    if (e.worker_num < 0) return false;
    *worker_num = e.worker_num;
    *inst = e.instance;
    return true;
}
