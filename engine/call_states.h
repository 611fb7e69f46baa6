#pragma once
// Inside the engine: reading and filling an instance's call states (its slots and its counts of fills), and the
// array a run works on. Shared by the run of an entry (engine/instance.cpp) and the delivery of values
// (engine/delivery.*).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/body_layout.h"
#include "engine/instance.h"
#include "runtime/datum.h"
#include "runtime/thread_policy.h"

// Inline, local to each file that includes it.
namespace {

constexpr int32_t LOCAL_PARAMS = 32;
constexpr int32_t FEW_PARAMS = RUN_FEW_PARAMS;

// The slots of entry index's call state, for the engine's own hot paths (call_state_at is the same for other files).
inline datum** state_of(instance* inst, int32_t index) {
    return reinterpret_cast<datum**>(instance_states(inst) + inst->layout->entries[static_cast<size_t>(index)].offset);
}

// The count of fills of an entry that counts them, at count_offset among inst's call states.
inline int32_t* fill_count_at(instance* inst, uint32_t count_offset) {
    return reinterpret_cast<int32_t*>(instance_states(inst) + count_offset);
}

// The count of fills of an entry that counts them, from its slots.
inline int32_t* fill_count_of(datum** s, const entry_layout& el) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(s) - el.offset + el.count_offset);
}

// The fills and counts below are those of several threads: one thread alone delivers by the steps of its own form
// (deliver_alone), in plain loads and stores.

// Counts n more fills of an entry that need make ready; returns whether they made it ready, and then the count
// starts again from 0.
[[gnu::always_inline]] inline bool count_fills(int32_t* count, int32_t n, int32_t need) {
    int32_t before = std::atomic_ref(*count).fetch_add(n, std::memory_order_acq_rel);
    if ((before & ~CONTROL_ARRIVED) + n < need) return false;
    // Every slot is full now and the control input (if any) is there, and none is emptied before the run that the
    // caller queues: no fill comes between, so the count starts again by a plain store. A control value that
    // arrives meanwhile only sets the bit that is set already.
    std::atomic_ref(*count).store(before + n - need, std::memory_order_relaxed);
    return true;
}

// The control input of an entry that counts fills arrives: whether it was not there yet (then it is one fill).
[[gnu::always_inline]] inline bool arrive_control(int32_t* count) {
    return !(std::atomic_ref(*count).fetch_or(CONTROL_ARRIVED, std::memory_order_acq_rel) & CONTROL_ARRIVED);
}

// The control input of an entry that counts fills arrives for the only time (control_once): one step sets its bit
// and counts it as a fill. Returns whether that made the entry ready; then the count starts again from 0.
[[gnu::always_inline]] inline bool arrive_control_once(int32_t* count, int32_t need) {
    if (need == 1) {
        // the bit is all its count holds, and the arrival alone makes it ready
        std::atomic_ref(*count).store(CONTROL_ARRIVED, std::memory_order_relaxed);
        return true;
    }
    int32_t before = std::atomic_ref(*count).fetch_add(CONTROL_ARRIVED + 1, std::memory_order_acq_rel);
    if (before + 1 < need) return false;
    std::atomic_ref(*count).store(before + CONTROL_ARRIVED + 1 - need, std::memory_order_relaxed);
    return true;
}

// The run of an entry that counts fills took its control input: the next one may arrive. An entry whose control
// input is all it waits for (control_only) has nothing else in its count, so no fill can race with the store; nor can
// one when the control arrives at most once (control_once), as every slot of the entry is full until its run
// reopens one, after this.
inline void reopen_control(int32_t* count, bool control_only, bool control_once) {
    if (one_thread_policy() || control_once) {
        int32_t word = std::atomic_ref(*count).load(std::memory_order_relaxed);
        std::atomic_ref(*count).store(word & ~CONTROL_ARRIVED, std::memory_order_release);
        return;
    }
    if (control_only) {
        std::atomic_ref(*count).store(0, std::memory_order_release);
        return;
    }
    std::atomic_ref(*count).fetch_and(~CONTROL_ARRIVED, std::memory_order_release);
}

// Not empty and not the marker: above the marker's address 1.
inline bool holds_reference(const datum* d) { return reinterpret_cast<uintptr_t>(d) > 1; }

// The slot of the value an input or output entry holds.
inline datum** value_of(instance* inst, int32_t index) {
    return &state_of(inst, index)[inst->layout->entries[static_cast<size_t>(index)].value_slot];
}

// Replaces what a slot holds and returns what it held: one exchange, or a load and a store.
inline datum* take_slot(datum** slot, datum* replacement, bool alone) {
    if (alone) {
        datum* held = std::atomic_ref(*slot).load(std::memory_order_relaxed);
        std::atomic_ref(*slot).store(replacement, std::memory_order_relaxed);
        return held;
    }
    return std::atomic_ref(*slot).exchange(replacement, std::memory_order_acq_rel);
}

// Fills an empty slot with value; false when it was full. One compare-and-swap, or a store when the wire is the
// slot's only filler (no other write can come between the look and the store).
[[gnu::always_inline]] inline bool fill_empty_slot(datum** slot, datum* value, bool only_filler) {
    if (std::atomic_ref(*slot).load(std::memory_order_relaxed) != nullptr) return false;
    if (only_filler) {
        // release: the consumer's run, on whatever thread, sees the value that the slot points to
        std::atomic_ref(*slot).store(value, std::memory_order_release);
        return true;
    }
    datum* empty = nullptr;
    return std::atomic_ref(*slot).compare_exchange_strong(empty, value, std::memory_order_acq_rel,
                                                         std::memory_order_relaxed);
}

// The array a run works on: the entry's own inputs, then room for what the run writes. On the stack unless it is
// unusually large.
struct run_params {
    datum* local[LOCAL_PARAMS];
    std::unique_ptr<datum*[]> wide;
    datum** slots;
    // Slots from `filled` on start empty; the caller writes the ones before (a run's inputs) itself.
    explicit run_params(int32_t capacity, int32_t filled = 0) {
        if (capacity <= FEW_PARAMS) {
            // most runs: a few stores without a branch, whatever the count (the inputs are written over them); a
            // loop became a call of the library's fill
            slots = local;
            for (int32_t i = 0; i < FEW_PARAMS; ++i) local[i] = nullptr;
            return;
        }
        if (capacity <= LOCAL_PARAMS) {
            slots = local;
        } else {
            wide.reset(new datum*[static_cast<size_t>(capacity)]);
            slots = wide.get();
        }
        std::fill(slots + std::max(filled, 0), slots + capacity, nullptr);
    }
};

// The slots a wire fills.
inline datum** consumer_state(instance* inst, const layout_wire& w) {
    return reinterpret_cast<datum**>(instance_states(inst) + w.to_offset);
}

// add_ref under the one-thread policy: nobody else can reach d.
[[gnu::always_inline]] inline void add_ref_alone(datum* d) {
    int32_t count = d->ref_count.load(std::memory_order_relaxed);
    if (count < SHARED_FOREVER_COUNT) d->ref_count.store(count + 1, std::memory_order_relaxed);
}

}  // namespace
