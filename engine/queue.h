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
#include <cstddef>
#include <cstdint>

#include "engine/instance.h"
#include "runtime/spin_lock.h"

constexpr int32_t QUEUE_SECTION_SLOTS = 512;
static_assert((QUEUE_SECTION_SLOTS & (QUEUE_SECTION_SLOTS - 1)) == 0, "a position in a ring is taken by a mask");

struct queue_entry {
    int32_t worker_num;  // entry index in the instance's body, never negative in a queue; -2 when the engine stopped
    struct instance* instance;
};

// Worker numbers that mark a slot without an entry: a free slot of a ring, and the mark after a ring's last slot.
constexpr int32_t QUEUE_SLOT_FREE = -1;
constexpr int32_t QUEUE_RING_END = -3;

// A take looks this many slots ahead, at the entry that runs eight runs later (queue_fetch_ahead). The slots after
// the ring's end mark are there for that look alone, which reads at most QUEUE_LOOK_AHEAD - 1 past the mark: they
// stay free and never hold an entry.
constexpr int32_t QUEUE_LOOK_AHEAD = 8;

// A ring's slots say themselves whether they hold an entry: a take marks the slot it empties free again. So a push
// tests only the slot it fills (a full ring has no free slot where the next entry goes) and a take only the slot
// it reads, and the mark after the last slot sends both to slot 0.
struct queue_section {
    queue_entry slots[QUEUE_SECTION_SLOTS + 1 + QUEUE_LOOK_AHEAD];
    queue_section* prev_section;
    queue_section* next_section;
};

// The current section's ring is kept as two places in it: entries wait from take_at on, and the next one goes to
// push_at. Either may stand at the ring's end (slot 512) until the next take or push moves it to slot 0. The
// places are equal when the ring is empty or full; the slot there tells which.
struct alignas(64) ready_queue {
    spin_lock lock;  // guards everything below; the places, full_hint and depth are also read without it
    std::atomic<queue_entry*> take_at;
    std::atomic<queue_entry*> push_at;
    // Whether the ring was full when the last step under the lock ended: the slots are not read without the lock,
    // so queue_size_hint cannot tell a full ring from an empty one otherwise.
    std::atomic<bool> full_hint;
    queue_section* current_section;  // where entries are added and taken
    // Sections below the current one. They are all full (a section is only left when it is full, and nothing
    // touches it meanwhile), so the queue holds depth * QUEUE_SECTION_SLOTS + the ring's entries: no total is kept
    // up to date on every push and pop.
    std::atomic<int32_t> depth;
    queue_section first_section;     // the bottom of the stack, never freed
};

// The ring's places apart, 0 to 512, 0 when they are equal, read without the lock: the two places may come from
// different moments (and sections), and the figure is kept within a ring's size.
inline int32_t queue_places_apart(const ready_queue* q) {
    auto take = reinterpret_cast<uintptr_t>(q->take_at.load(std::memory_order_relaxed));
    auto push = reinterpret_cast<uintptr_t>(q->push_at.load(std::memory_order_relaxed));
    auto apart = static_cast<intptr_t>(push - take) / static_cast<intptr_t>(sizeof(queue_entry));
    if (apart < 0) apart += QUEUE_SECTION_SLOTS;
    if (apart < 0) return 0;
    return apart > QUEUE_SECTION_SLOTS ? QUEUE_SECTION_SLOTS : static_cast<int32_t>(apart);
}

// The entries in the current section's ring. Under q's lock or when no other thread can reach q: then both places
// are in the current section.
inline int32_t queue_section_count(const ready_queue* q) {
    const queue_entry* take = q->take_at.load(std::memory_order_relaxed);
    const queue_entry* push = q->push_at.load(std::memory_order_relaxed);
    if (take == push) {
        // at the ring's end mark both places stand for slot 0, where the next take reads: a ring filled from there
        // after a take of slot 511 is full with both places still at the mark
        if (take->worker_num == QUEUE_RING_END) take = q->current_section->slots;
        return take->worker_num >= 0 ? QUEUE_SECTION_SLOTS : 0;
    }
    auto apart = static_cast<int32_t>(push - take);
    return apart < 0 ? apart + QUEUE_SECTION_SLOTS : apart;
}

// Where the oldest entry of the current section sits in its ring, 0 to 511 (the ring's start).
inline int32_t queue_ring_start(const ready_queue* q) {
    return static_cast<int32_t>(q->take_at.load(std::memory_order_relaxed) - q->current_section->slots) &
           (QUEUE_SECTION_SLOTS - 1);
}

// The entries in all sections of q. Under q's lock or when no other thread can reach q.
inline int32_t queue_size(const ready_queue* q) {
    return q->depth.load(std::memory_order_relaxed) * QUEUE_SECTION_SLOTS + queue_section_count(q);
}

// queue_size read without the lock: a hint to find work by, which a thread that means to sleep checks again under
// the lock (queue_has_entries). A full ring counts as full only when a step under the lock left it so.
inline int32_t queue_size_hint(const ready_queue* q) {
    int32_t apart = queue_places_apart(q);
    if (apart == 0 && q->full_hint.load(std::memory_order_relaxed)) apart = QUEUE_SECTION_SLOTS;
    return q->depth.load(std::memory_order_relaxed) * QUEUE_SECTION_SLOTS + apart;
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
// Whether the queue holds an entry, looked at under its lock.
bool queue_has_entries(ready_queue* q);
// Sets under the lock what queue_size_hint goes by besides the places, for a queue that the ways without a lock
// pushed and took until now (they leave the hint as it was): when the one-thread policy ends, a full ring would
// look empty to the other threads.
void queue_note_full(ready_queue* q);
// Takes the oldest entry of the current section. False when the queue is empty.
bool queue_pop(ready_queue* q, queue_entry* out);

// The ring's two places as the one thread that runs a queue holds them: a cursor kept in registers across the loop
// that runs calls, through the pushes of the deliveries inlined into it and its takes, rather than loaded and stored
// in the queue at every step (the places are atomic for the threads that read them without the lock, and the
// compiler keeps no atomic in a register). While a cursor is out, the queue's own places are stale: it is written
// back (queue_put_back) before anything out of line that may push, take or look at the queue (a builtin's call, an
// instance's start or end in full, a stop), and read again (queue_read_again) after.
struct queue_cursor {
    ready_queue* queue;
    queue_entry* take_at;
    queue_entry* push_at;
};

[[gnu::always_inline]] inline queue_cursor queue_cursor_of(ready_queue* q) {
    return queue_cursor{q, q->take_at.load(std::memory_order_relaxed), q->push_at.load(std::memory_order_relaxed)};
}

// A cursor of no queue (the forms of an instance that one worker of several owns, which queue nothing into the
// one-thread queue) has nothing to write back or read again. These are written out around each call out of line,
// rather than by a helper taking a lambda: a lambda that the compiler did not inline would take the cursor's
// address, and the cursor would live in memory across the whole loop.
[[gnu::always_inline]] inline void queue_store_places(ready_queue* q, const queue_cursor& c) {
    q->take_at.store(c.take_at, std::memory_order_relaxed);
    q->push_at.store(c.push_at, std::memory_order_relaxed);
}

[[gnu::always_inline]] inline void queue_put_back(const queue_cursor& c) {
    if (c.queue) queue_store_places(c.queue, c);
}

[[gnu::always_inline]] inline void queue_read_again(queue_cursor& c) {
    if (!c.queue) return;
    c.take_at = c.queue->take_at.load(std::memory_order_relaxed);
    c.push_at = c.queue->push_at.load(std::memory_order_relaxed);
}

// A cursor of q, or of no queue when q is null.
[[gnu::always_inline]] inline queue_cursor queue_cursor_or_none(ready_queue* q) {
    return q ? queue_cursor_of(q) : queue_cursor{nullptr, nullptr, nullptr};
}

// The rare steps of the two below, out of line, on the queue's own places: the cursor is written back before them
// and read again after. (Passed in and given back as a pair, the two places were held by the compiler as one vector,
// which no register keeps across a call: the cursor then lived in memory across the whole loop.) Lock held, or no
// other thread can reach q.
// queue_take_alone when the slot at the take place holds no entry: at the ring's end the take place goes on at slot
// 0 when an entry waits there; from an empty section above a full one the places go down to that one (which is
// full, and is taken again from slot 0), keeping the emptied one as the spare. Left as they are when the queue is
// empty.
void queue_take_slow(ready_queue* q);
// queue_push_alone from the first entry whose slot is not free (at push_at): at the ring's end it goes on at slot
// 0, and when the ring is full it enters the next section.
void queue_push_slow(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst);

// queue_push and queue_pop for a queue that no other thread can reach (the one-thread policy), by its cursor: no
// lock, nobody to wake, and inline, as they are on the path of every call. queue_push and queue_pop take these same
// steps under the queue's lock.
[[gnu::always_inline]] inline void queue_push_alone(queue_cursor& c, const int32_t* worker_nums, int32_t n,
                                                    instance* inst) {
    queue_entry* at = c.push_at;
    for (int32_t i = 0; i < n; ++i) {
        // a slot before the ring's end mark is tested only once the one before it was free
        if (at[i].worker_num != QUEUE_SLOT_FREE) [[unlikely]] {
            c.push_at = at + i;
            queue_store_places(c.queue, c);
            queue_push_slow(c.queue, worker_nums + i, n - i, inst);
            queue_read_again(c);
            return;
        }
        at[i].worker_num = worker_nums[i];
        at[i].instance = inst;
    }
    c.push_at = at + n;
}

// Starts loading the line of the instance record that the run of the entry QUEUE_LOOK_AHEAD slots after at reads
// first (its layout): the ring's first-in first-out order keeps hundreds of instances waiting, so by the time an
// entry runs its block has left the first cache. A free slot holds an old instance or null; a prefetch of it costs
// a load but never faults, and the address is made as a number, since the instance may be gone.
[[gnu::always_inline]] inline void queue_fetch_ahead(const queue_entry* at) {
    auto ahead = reinterpret_cast<uintptr_t>(at[QUEUE_LOOK_AHEAD].instance);
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + offsetof(instance, layout)));
}

// The oldest entry of the current section, taken; its worker number is -1 when the queue is empty. The entry is read
// a field at a time: when the queue is short the entry was written a moment ago, a field at a time, and reading it
// as one 16-byte value would wait for those stores to reach the cache. It comes back in two registers.
[[gnu::always_inline]] inline queue_entry queue_take_alone(queue_cursor& c) {
    queue_entry* at = c.take_at;
    if (at->worker_num < 0) [[unlikely]] {
        queue_store_places(c.queue, c);
        queue_take_slow(c.queue);
        queue_read_again(c);
        at = c.take_at;
        if (at->worker_num < 0) return queue_entry{QUEUE_SLOT_FREE, nullptr};
    }
    queue_entry e;
    e.worker_num = at->worker_num;
    e.instance = at->instance;
    queue_fetch_ahead(at);
    at->worker_num = QUEUE_SLOT_FREE;
    ++at;
    c.take_at = at;
    // an emptied section above a full one stands for the spare that a push would enter: from slot 0
    if (at == c.push_at && c.queue->depth.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        c.take_at = c.push_at = c.queue->current_section->slots;
    }
    return e;
}

// The same steps on the queue's own places, for a single push or take: the cursor is read and written back at once.
inline void queue_push_alone(ready_queue* q, const int32_t* worker_nums, int32_t n, instance* inst) {
    queue_cursor c = queue_cursor_of(q);
    queue_push_alone(c, worker_nums, n, inst);
    queue_store_places(q, c);
}

inline bool queue_pop_alone(ready_queue* q, int32_t* worker_num, instance** inst) {
    queue_cursor c = queue_cursor_of(q);
    queue_entry e = queue_take_alone(c);
    queue_store_places(q, c);
    if (e.worker_num < 0) return false;
    *worker_num = e.worker_num;
    *inst = e.instance;
    return true;
}
