#pragma once
// Inside the engine: the delivery of an entry's outputs along its wires into the call states of their consumers,
// queueing the consumers made ready, and letting go of what entries that can never run hold. Two forms: the shared
// one, whose fills and counts are atomic, and the one of one thread (or of an instance one worker owns), by the
// wire steps of the layout in plain loads and stores. The run of an entry (engine/instance.cpp) inlines them.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "engine/body_layout.h"
#include "engine/call_states.h"
#include "engine/instance.h"
#include "engine/queue.h"
#include "engine/scheduler.h"
#include "engine/sharing.h"
#include "engine/trace_hook.h"
#include "runtime/datum.h"
#include "runtime/thread_policy.h"

// Defined in engine/delivery.cpp.
// The run of entry worker_num, which runs at most once, ended with these outputs: the entries that can never run
// because one of them stayed empty give up their values, before any consumer of the others can run.
void release_entries_that_never_run(int32_t worker_num, const datum* const* outputs, int32_t count, instance* inst);

// deliver_wires along the wires of output o alone (by_output): out of line, so that the delivery inlined into the run
// of an entry stays small.
void deliver_one_output(const entry_layout& el, int32_t o, datum** outputs, int32_t count, instance* inst,
                        unfinished_call& held);

// deliver_alone for fewer outputs than the entry has: the missing ones are empty (engine/delivery.cpp, for both
// forms).
template <bool OWNED>
void deliver_padded_alone(datum** outputs, int32_t count, const entry_layout& el, int32_t worker_num, instance* inst,
                          unfinished_call& held, ready_queue* q);

// deliver_alone out of line, for the ways in other than the run of an entry.
void deliver_alone_out_of_line(datum** outputs, int32_t count, const entry_layout& el, int32_t worker_num,
                               instance* inst, unfinished_call& held);

// deliver_outputs (below) for a worker number that need not name an entry of inst's layout (a host instance has
// none): then the outputs are only released.
void deliver_outputs(datum** outputs, int32_t count, int32_t worker_num, instance* inst, unfinished_call& held);

// The rest is inline, local to each file that includes it: the compiler inlines and lays out these steps as it would
// within one file.
namespace {

static_assert(READY_BATCH <= 32, "a batch's value-moving calls are marked by the bits of one 32-bit mask");

// Queues count ready calls of inst: with held's count when it holds one (of inst), else each counted anew.
[[gnu::always_inline]] inline void queue_ready(const int32_t* worker_nums, int32_t count, instance* inst,
                                               unfinished_call& held, uint32_t moves_only) {
    if (held.held()) {
        add_queue_batch_held(worker_nums, count, held, moves_only);
    } else {
        add_queue_batch(worker_nums, count, inst, moves_only);
    }
}

// What the slot of step d is left holding: the marker of a taken value, or nothing (dead_action's numbers).
[[gnu::always_inline]] inline datum* left_by(const dead_slot& d) {
    return reinterpret_cast<datum*>(static_cast<uintptr_t>(d.action));
}

// The steps of letting go of what entries that can never run hold, [d, end). A slot that a value may still reach is
// left full, holding the marker, so that the value is dropped by its producer at once; an input entry's value slot
// is emptied. Producers fill these slots by compare-and-swap, and another entry whose output stayed empty may find
// the same entry dead at the same time: each slot is exchanged.
template <bool ALONE>
void let_go_of_dead_slots(char* states, const dead_slot* d, const dead_slot* end) {
    for (; d != end; ++d) {
        datum* v = take_slot(reinterpret_cast<datum**>(states + d->offset), left_by(*d), ALONE);
        if (holds_reference(v)) release_ref(v);
    }
}

// let_go_of_dead_slots under the one-thread policy, inline where an If lets go of its other branch.
[[gnu::always_inline]] inline void let_go_of_dead_slots_alone(char* states, const dead_slot* d, const dead_slot* end) {
    for (; d != end; ++d) {
        auto* slot = reinterpret_cast<datum**>(states + d->offset);
        datum* v = *slot;
        *slot = left_by(*d);
        if (holds_reference(v)) release_ref(v);
    }
}

// Whether one of the outputs of the mask is empty (or beyond the count of the outputs given).
[[gnu::always_inline]] inline bool any_empty(uint32_t mask, const datum* const* outputs, int32_t count) {
    for (; mask != 0; mask &= mask - 1) {
        int32_t o = __builtin_ctz(mask);
        if (o >= count || !outputs[o]) return true;
    }
    return false;
}

// A run of entry worker_num ends with these outputs, before they are delivered: when one that entries wait for
// stayed empty, those entries let their values go.
[[gnu::always_inline]] inline void let_go_of_what_never_runs(const entry_layout& el, datum** outputs, int32_t count,
                                                             int32_t worker_num, instance* inst) {
    uint32_t mask = el.kill_outputs;
    if (mask == 0) return;
    // most such entries have one output, which fires
    if (mask == 1 ? count >= 1 && outputs[0] : !any_empty(mask, outputs, count)) [[likely]] return;
    release_entries_that_never_run(worker_num, outputs, count, inst);
}

// A wire into an input slot of a consumer that one fill makes ready: its slot is filled by one compare-and-swap.
// Returns whether the consumer became ready; the last wire of an output moves the caller's reference into the slot.
[[gnu::always_inline]] inline bool fill_one_slot(datum** t, const layout_wire& w, datum** outputs, int32_t count) {
    if (w.output >= count || !outputs[w.output]) return false;
    datum** slot = &t[w.slot];
    if (!fill_empty_slot(slot, outputs[w.output], w.only_filler)) return false;
    TRACE_HOOK(trace_delivered(w.to, w.input, outputs[w.output]));
    // the consumer is not queued yet and the instance is held: the count can follow the store
    if (w.last_of_output) {
        outputs[w.output] = nullptr;
    } else {
        add_ref(outputs[w.output]);
    }
    return true;
}

// n wires into one consumer that one fill makes ready: the first that fills its slot makes it ready, and the slot
// stays full until the consumer runs, so the others are dropped.
[[gnu::always_inline]] inline bool fill_first_slot(datum** t, const layout_wire* wires, int32_t n, datum** outputs,
                                                   int32_t count) {
    for (int32_t i = 0; i < n; ++i) {
        if (fill_one_slot(t, wires[i], outputs, count)) return true;
    }
    return false;
}

// n wires into one consumer that counts its fills: each fills its slot by a compare-and-swap, and the fills are
// counted in one step after them. Returns whether the consumer became ready: the fill count reached its need, so
// every slot is full, and none is emptied again before the run that this delivery queues.
[[gnu::always_inline]] inline bool fill_slots(instance* inst, datum** t, const layout_wire* wires, int32_t n,
                                              datum** outputs, int32_t count) {
    int32_t* fills = fill_count_at(inst, wires[0].to_count_offset);
    int32_t filled = 0;
    for (int32_t i = 0; i < n; ++i) {
        const layout_wire& w = wires[i];
        if (w.input >= 0) {
            filled += fill_one_slot(t, w, outputs, count) ? 1 : 0;
        } else if (w.output < count && outputs[w.output] && arrive_control(fills)) {
            // the control input is a bit of the count, and keeps no reference either
            TRACE_HOOK(trace_delivered(w.to, w.input, outputs[w.output]));
            ++filled;
        }
    }
    return filled > 0 && count_fills(fills, filled, wires[0].to_need);
}

// A wire that is the only one of its entry into its consumer, the most common case: a straight path for it, without
// the loops over the wires into one consumer. Returns whether the consumer became ready.
[[gnu::always_inline]] inline bool fill_along(instance* inst, const layout_wire& w, datum** outputs, int32_t count) {
    if (w.output >= count || !outputs[w.output]) return false;
    datum** t = consumer_state(inst, w);
    if (!w.to_counts_fills) return fill_one_slot(t, w, outputs, count);
    int32_t* fills = fill_count_at(inst, w.to_count_offset);
    if (w.input >= 0) {
        if (!fill_one_slot(t, w, outputs, count)) return false;
    } else {
        // the control input is a bit of the count, and keeps no reference either
        if (w.only_filler) {
            TRACE_HOOK(trace_delivered(w.to, w.input, outputs[w.output]));
            return arrive_control_once(fills, w.to_need);
        }
        if (!arrive_control(fills)) return false;
        TRACE_HOOK(trace_delivered(w.to, w.input, outputs[w.output]));
        // an entry that waits for its control input alone is ready now: counting one fill up and down is no change
        if (w.to_need == 1) return true;
    }
    return count_fills(fills, 1, w.to_need);
}

// deliver_along for an entry whose wires all lead to one consumer.
[[gnu::always_inline]] inline void deliver_to_sole_consumer(datum** outputs, int32_t count, const entry_layout& el,
                                                            instance* inst, unfinished_call& held) {
    const layout_wire* wires = &inst->layout->wires[static_cast<size_t>(el.first_wire)];
    int32_t to = wires->to;
    datum** t = consumer_state(inst, *wires);
    int32_t n = el.end_wire - el.first_wire;
    bool ready = n == 1                    ? fill_along(inst, *wires, outputs, count)
                 : wires->to_counts_fills ? fill_slots(inst, t, wires, n, outputs, count)
                                          : fill_first_slot(t, wires, n, outputs, count);
    for (int32_t o = 0; o < count; ++o) release_ref(outputs[o]);
    if (ready) queue_ready(&to, 1, inst, held, wires->to_moves_only ? 1u : 0u);
}

// Delivers along wires[first .. end) of one entry, then releases the outputs and queues the entries made ready.
[[gnu::always_inline]] inline void deliver_wires(const layout_wire* wires, int32_t first, int32_t end, datum** outputs,
                                                 int32_t count, instance* inst, unfinished_call& held) {
    int32_t ready_entries[READY_BATCH];
    int32_t ready_count = 0;
    uint32_t moves_only = 0;  // bit i: ready entry i only moves a value
    for (int32_t k = first; k < end;) {
        const layout_wire& w = wires[k];
        // the wires into one consumer lie side by side: they are delivered together
        bool ready;
        if (w.run == 1) [[likely]] {
            ready = fill_along(inst, w, outputs, count);
        } else {
            datum** t = consumer_state(inst, w);
            ready = w.to_counts_fills ? fill_slots(inst, t, &w, w.run, outputs, count)
                                      : fill_first_slot(t, &w, w.run, outputs, count);
        }
        k += w.run;
        if (!ready) continue;
        if (ready_count == READY_BATCH) {
            add_queue_batch(ready_entries, ready_count, inst, moves_only);
            ready_count = 0;
            moves_only = 0;
        }
        if (w.to_moves_only) moves_only |= 1u << ready_count;
        ready_entries[ready_count++] = w.to;
    }
    for (int32_t o = 0; o < count; ++o) release_ref(outputs[o]);
    if (ready_count > 0) queue_ready(ready_entries, ready_count, inst, held, moves_only);
}

// The one output of the first n that holds a value, or -1 when none or several do.
inline int32_t only_output_given(const datum* const* outputs, int32_t n) {
    int32_t given = -1;
    for (int32_t o = 0; o < n; ++o) {
        if (!outputs[o]) continue;
        if (given >= 0) return -1;
        given = o;
    }
    return given;
}

// deliver_outputs when several threads may reach the call states. What can never run once an output stayed empty
// lets go of its values first.
[[gnu::always_inline]] inline void deliver_along(datum** outputs, int32_t count, const entry_layout& el,
                                                 [[maybe_unused]] int32_t worker_num, instance* inst,
                                                 unfinished_call& held) {
    let_go_of_what_never_runs(el, outputs, count, worker_num, inst);
    TRACE_HOOK(trace_delivery_scope trace_scope(inst, worker_num));
    if (el.sole_consumer >= 0) {
        deliver_to_sole_consumer(outputs, count, el, inst, held);
        return;
    }
    const body_layout* layout = inst->layout;
    if (el.by_output >= 0) {
        // an If: the wires of the output that stayed empty are not walked at all
        int32_t o = only_output_given(outputs, std::min(count, el.num_outputs));
        if (o >= 0) {
            deliver_one_output(el, o, outputs, count, inst, held);
            return;
        }
    }
    deliver_wires(layout->wires.data(), el.first_wire, el.end_wire, outputs, count, inst, held);
}

// Queues entry *to of inst, made ready under the one-thread policy, by q, the cursor of the run's one queue
// (lone_queue, which is set while the policy is on): with held's count when it holds one, else counted anew.
[[gnu::always_inline]] inline void queue_ready_alone(queue_cursor& q, const int32_t* to, instance* inst,
                                                     unfinished_call& held) {
    if (held.held()) {
        push_alone_counted(q, to, 1, held.pass_on(), 0);
    } else {
        push_alone_counted(q, to, 1, inst, 1);
    }
}

// Queues the consumer *to that a step made ready: into the run's one queue under the one-thread policy, or (OWNED,
// an instance that the calling worker of several owns) by the queue policy, which may keep it for this thread.
template <bool OWNED>
[[gnu::always_inline]] inline void queue_step_consumer(queue_cursor& q, const wire_step* w, instance* inst,
                                                       unfinished_call& held) {
    if constexpr (OWNED) {
        // several threads run: kept for this worker when it may be, without a look at the one-thread queue
        queue_owned_call(&w->to, inst, w->to_moves_only, held);
    } else {
        queue_ready_alone(q, &w->to, inst, held);
    }
}

// Adds `added` to the count of fills of step w's consumer, and queues the consumer when that made it ready.
template <bool OWNED>
[[gnu::always_inline]] inline void count_fill_of_step(const wire_step* w, int32_t added, char* states,
                                                      queue_cursor& q, instance* inst, unfinished_call& held) {
    auto* fills = reinterpret_cast<int32_t*>(states + w->count);
    int32_t word = *fills + added;
    if (word < w->ready_at) {
        *fills = word;
        return;
    }
    // every slot is full and the control bit set until the consumer's run: the count starts again
    *fills = word - w->need;
    queue_step_consumer<OWNED>(q, w, inst, held);
}

// Delivers value, an output that holds one, along one step under the one-thread policy, and queues the step's
// consumer when that made it ready. The last step of an output moves its reference into the slot, the others count
// it up. A consumer that is ready has all its slots full and its control bit set, so a later step into it drops its
// value, as the wires into one consumer delivered together would.
// OWNED: the same in an instance that the calling worker of several owns: its slots and counts are the worker's
// alone, but a value's count is not.
// kind is the step's, known where all the steps walked share it.
template <bool OWNED = false>
[[gnu::always_inline]] inline void deliver_value_alone(const wire_step* w, wire_step_kind kind, datum* value,
                                                       datum** outputs, char* states, queue_cursor& q, instance* inst,
                                                       unfinished_call& held) {
    int32_t added;  // to the count of fills of a consumer that counts them
    if (kind <= wire_step_kind::fill_counted) {
        auto* slot = reinterpret_cast<datum**>(states + w->slot);
        if (*slot) return;
        *slot = value;
        if (w->last_of_output) {
            outputs[w->output] = nullptr;
        } else if constexpr (OWNED) {
            add_ref(value);
        } else {
            add_ref_alone(value);
        }
        TRACE_HOOK(trace_delivered(w->to, w->input, value));
        if (kind == wire_step_kind::fill) {
            queue_step_consumer<OWNED>(q, w, inst, held);
            return;
        }
        added = 1;
    } else {
        if (kind == wire_step_kind::control_alone) {
            TRACE_HOOK(trace_delivered(w->to, w->input, value));
            queue_step_consumer<OWNED>(q, w, inst, held);
            return;
        }
        // the control input is a bit of the count, set and counted as a fill in one add when it was clear
        if (kind == wire_step_kind::control && (*fill_count_at(inst, w->count) & CONTROL_ARRIVED)) return;
        TRACE_HOOK(trace_delivered(w->to, w->input, value));
        added = CONTROL_ARRIVED + 1;
    }
    count_fill_of_step<OWNED>(w, added, states, q, inst, held);
}

// deliver_value_alone for the one wire of an entry's one output, whose value is in hand rather than in an array: the
// value moves into the slot, or is released when the slot is full or the wire is a control input.
// kind is the step's, known where the run's code folds it in.
template <bool OWNED = false>
[[gnu::always_inline]] inline void deliver_along_one_wire_alone(const wire_step* w, wire_step_kind kind, datum* value,
                                                                char* states, queue_cursor& q, instance* inst,
                                                                unfinished_call& held) {
    int32_t added;  // to the count of fills of a consumer that counts them
    // a value goes into an input far more often than into a control input
    if (kind <= wire_step_kind::fill_counted) [[likely]] {
        auto* slot = reinterpret_cast<datum**>(states + w->slot);
        if (*slot) {
            release_ref(value);
            return;
        }
        TRACE_HOOK(trace_delivered(w->to, w->input, value));
        *slot = value;
        if (kind == wire_step_kind::fill) {
            queue_step_consumer<OWNED>(q, w, inst, held);
            return;
        }
        added = 1;
    } else {
        // the control input keeps no reference: a bit of the count, or nothing at all for an entry it alone readies
        if (kind == wire_step_kind::control_alone) {
            TRACE_HOOK(trace_delivered(w->to, w->input, value));
            release_ref(value);
            queue_step_consumer<OWNED>(q, w, inst, held);
            return;
        }
        if (kind == wire_step_kind::control && (*fill_count_at(inst, w->count) & CONTROL_ARRIVED)) {
            release_ref(value);
            return;
        }
        TRACE_HOOK(trace_delivered(w->to, w->input, value));
        release_ref(value);
        added = CONTROL_ARRIVED + 1;
    }
    count_fill_of_step<OWNED>(w, added, states, q, inst, held);
}

// Delivers along the steps [w, end) under the one-thread policy: the consumers are queued in wire order, each at
// the step that made it ready. Every output a step reads is in outputs.
template <bool OWNED = false>
[[gnu::always_inline]] inline void deliver_steps_alone(const wire_step* w, const wire_step* end, datum** outputs,
                                                       instance* inst, unfinished_call& held, queue_cursor& q) {
    char* states = instance_states(inst);
    for (; w != end; ++w) {
        if (datum* value = outputs[w->output]) {
            deliver_value_alone<OWNED>(w, w->kind, value, outputs, states, q, inst, held);
        }
    }
}

// The steps [w, end) that all deliver value, of the one kind KIND.
template <bool OWNED, wire_step_kind KIND>
[[gnu::always_inline]] inline void deliver_one_value_by_kind(const wire_step* w, const wire_step* end, datum* value,
                                                             datum** outputs, char* states, instance* inst,
                                                             unfinished_call& held, queue_cursor& q) {
    for (; w != end; ++w) deliver_value_alone<OWNED>(w, KIND, value, outputs, states, q, inst, held);
}

// Under the one-thread policy: value, whose one reference the caller held, now has `holders` of them (the slots that
// took it), or none.
[[gnu::always_inline]] inline void hand_references_alone(datum* value, int32_t holders) {
    if (holders == 1) return;
    if (holders == 0) {
        release_ref(value);
        return;
    }
    int32_t count = value->ref_count.load(std::memory_order_relaxed);
    if (count < SHARED_FOREVER_COUNT) value->ref_count.store(count + holders - 1, std::memory_order_relaxed);
}

// The steps [w, end), all fills of the kind KIND, of one value under the one-thread policy, which takes over the
// caller's reference to it. The value's count is set once, after the walk, for every slot that took it: nothing
// reads it before, since a consumer queued on the way runs after this delivery, on this thread. So a step is a test
// of its slot and a store, without a look at whether it is the last of its output or a count of the value.
template <wire_step_kind KIND>
[[gnu::always_inline]] inline void deliver_to_fills_alone(const wire_step* w, const wire_step* end, datum* value,
                                                          char* states, instance* inst, unfinished_call& held,
                                                          queue_cursor& q) {
    static_assert(KIND == wire_step_kind::fill || KIND == wire_step_kind::fill_counted);
    int32_t holders = 0;
    for (; w != end; ++w) {
        auto* slot = reinterpret_cast<datum**>(states + w->slot);
        if (*slot) continue;
        *slot = value;
        ++holders;
        TRACE_HOOK(trace_delivered(w->to, w->input, value));
        if constexpr (KIND == wire_step_kind::fill) {
            queue_step_consumer<false>(q, w, inst, held);
        } else {
            count_fill_of_step<false>(w, 1, states, q, inst, held);
        }
    }
    hand_references_alone(value, holders);
}

// deliver_one_value_by_kind for the fill KIND, which takes over outputs[w->output], the value: under the one-thread
// policy by deliver_to_fills_alone, which leaves that output empty.
template <bool OWNED, wire_step_kind KIND>
[[gnu::always_inline]] inline void deliver_one_value_by_fills(const wire_step* w, const wire_step* end, datum* value,
                                                              datum** outputs, char* states, instance* inst,
                                                              unfinished_call& held, queue_cursor& q) {
    if constexpr (OWNED) {
        // a consumer queued may run on another thread at once: the value is counted up before it goes
        deliver_one_value_by_kind<OWNED, KIND>(w, end, value, outputs, states, inst, held, q);
    } else {
        if (w == end) return;
        outputs[w->output] = nullptr;
        deliver_to_fills_alone<KIND>(w, end, value, states, inst, held, q);
    }
}

// deliver_steps_alone for steps that all deliver value, which one output holds: only the last of them may move it.
// kind: the kind all of them share (the layout's steps_kind), or -1, when each step's own is looked at.
template <bool OWNED = false>
[[gnu::always_inline]] inline void deliver_one_value_alone(const wire_step* w, const wire_step* end, int8_t kind,
                                                           datum* value, datum** outputs, instance* inst,
                                                           unfinished_call& held, queue_cursor& q) {
    char* states = instance_states(inst);
    switch (kind) {
        case static_cast<int8_t>(wire_step_kind::fill):
            deliver_one_value_by_fills<OWNED, wire_step_kind::fill>(w, end, value, outputs, states, inst, held, q);
            return;
        case static_cast<int8_t>(wire_step_kind::fill_counted):
            deliver_one_value_by_fills<OWNED, wire_step_kind::fill_counted>(w, end, value, outputs, states, inst, held,
                                                                            q);
            return;
        case static_cast<int8_t>(wire_step_kind::control_once):
            deliver_one_value_by_kind<OWNED, wire_step_kind::control_once>(w, end, value, outputs, states, inst, held,
                                                                           q);
            return;
        case static_cast<int8_t>(wire_step_kind::control_alone):
            deliver_one_value_by_kind<OWNED, wire_step_kind::control_alone>(w, end, value, outputs, states, inst, held,
                                                                            q);
            return;
        default:
            for (; w != end; ++w) deliver_value_alone<OWNED>(w, w->kind, value, outputs, states, q, inst, held);
            return;
    }
}

// The one output of two that holds a value, or -1 when none or both do.
inline int32_t only_one_of_two(const datum* const* outputs) {
    if (!outputs[0] == !outputs[1]) return -1;
    return outputs[0] ? 0 : 1;
}

// deliver_outputs under the one-thread policy. Most entries have one output and one wire: a single step, and what can
// never run is only looked for when the output stayed empty. An entry of several outputs of which one alone fired
// (an If) lets go of what can never run now from the list kept for that output, and walks the steps of that output
// alone; any other lets go of what its empty outputs leave without a run first.
// q is the cursor of the run's one queue (lone_queue), into which the consumers made ready go; OWNED: the same in an
// instance that the calling worker of several owns (engine/sharing.h), whose consumers go by the queue policy (q is a
// cursor of no queue).
template <bool OWNED = false>
[[gnu::always_inline]] inline void deliver_alone(datum** outputs, int32_t count, const entry_layout& el,
                                                 int32_t worker_num, instance* inst, unfinished_call& held,
                                                 queue_cursor& q) {
    TRACE_HOOK(trace_delivery_scope trace_scope(inst, worker_num));
    if (el.one_wire && count == 1) [[likely]] {
        datum* value = outputs[0];
        if (!value) [[unlikely]] {
            if (el.kill_outputs) release_entries_that_never_run(worker_num, outputs, count, inst);
            return;
        }
        deliver_value_alone<OWNED>(el.steps, el.steps->kind, value, outputs, instance_states(inst), q, inst, held);
        // still there when its slot was full
        release_ref(outputs[0]);
        return;
    }
    if (el.one_output && count == 1) {
        datum* value = outputs[0];
        if (!value) [[unlikely]] {
            if (el.kill_outputs) release_entries_that_never_run(worker_num, outputs, count, inst);
            return;
        }
        deliver_one_value_alone<OWNED>(el.steps, el.steps_end, el.steps_kind, value, outputs, inst, held, q);
        // still there when no slot took it
        release_ref(outputs[0]);
        return;
    }
    if (count < el.num_outputs) [[unlikely]] {
        queue_put_back(q);
        with_count_out_of_line(held, [&, lone = q.queue](unfinished_call& lent) {
            deliver_padded_alone<OWNED>(outputs, count, el, worker_num, inst, lent, lone);
        });
        queue_read_again(q);
        return;
    }
    int32_t o = el.by_output < 0      ? -1
                : el.num_outputs == 2 ? only_one_of_two(outputs)
                                      : only_output_given(outputs, el.num_outputs);
    if (o >= 0) {
        const sole_output_delivery& sole = el.sole_outputs[o];
        let_go_of_dead_slots_alone(instance_states(inst), sole.dead, sole.dead_end);
        deliver_one_value_alone<OWNED>(sole.steps, sole.steps_end, sole.steps_kind, outputs[o], outputs, inst, held,
                                       q);
    } else {
        let_go_of_what_never_runs(el, outputs, count, worker_num, inst);
        deliver_steps_alone<OWNED>(el.steps, el.steps_end, outputs, inst, held, q);
    }
    for (int32_t i = 0; i < count; ++i) release_ref(outputs[i]);
}

// An entry of one output whose run left it empty: what only that output could have made ready never runs.
[[gnu::always_inline]] inline void release_after_empty_output(const entry_layout& el, int32_t worker_num,
                                                              instance* inst) {
    const datum* none = nullptr;
    if (el.kill_outputs) release_entries_that_never_run(worker_num, &none, 1, inst);
}

// deliver_alone for an entry's run that gave one output, value (maybe empty), in hand.
template <bool OWNED = false>
[[gnu::always_inline]] inline void deliver_one_alone(datum* value, const entry_layout& el, int32_t worker_num,
                                                     instance* inst, unfinished_call& held, queue_cursor& q) {
    if (el.one_wire) [[likely]] {
        if (!value) [[unlikely]] {
            release_after_empty_output(el, worker_num, inst);
            return;
        }
        deliver_along_one_wire_alone<OWNED>(el.steps, el.steps->kind, value, instance_states(inst), q, inst, held);
        return;
    }
    datum* outputs[1] = {value};
    deliver_alone<OWNED>(outputs, 1, el, worker_num, inst, held, q);
}

// deliver_one_alone for an entry of one output and one wire whose step is of the kind KIND.
template <bool OWNED, wire_step_kind KIND>
[[gnu::always_inline]] inline void deliver_one_by_step_alone(datum* value, const entry_layout& el, int32_t worker_num,
                                                             instance* inst, unfinished_call& held, queue_cursor& q) {
    if (!value) [[unlikely]] {
        release_after_empty_output(el, worker_num, inst);
        return;
    }
    deliver_along_one_wire_alone<OWNED>(el.steps, KIND, value, instance_states(inst), q, inst, held);
}

// deliver_one_alone for an entry of one output and several wires whose steps are all the fill KIND.
template <bool OWNED, wire_step_kind KIND>
[[gnu::always_inline]] inline void deliver_one_by_steps_alone(datum* value, const entry_layout& el, int32_t worker_num,
                                                              instance* inst, unfinished_call& held, queue_cursor& q) {
    if (!value) [[unlikely]] {
        release_after_empty_output(el, worker_num, inst);
        return;
    }
    if constexpr (OWNED) {
        datum* outputs[1] = {value};
        deliver_one_value_by_kind<OWNED, KIND>(el.steps, el.steps_end, value, outputs, instance_states(inst), inst,
                                               held, q);
        // still there when no slot took it
        release_ref(outputs[0]);
    } else {
        deliver_to_fills_alone<KIND>(el.steps, el.steps_end, value, instance_states(inst), inst, held, q);
    }
}

// deliver_alone for an entry of two outputs (an If) whose run gave value on output o alone: it lets go of what the
// other output leaves without a run and walks the steps of o, without looking at which outputs hold values.
template <bool OWNED = false>
[[gnu::always_inline]] inline void deliver_one_of_two_alone(datum* value, int32_t o, const entry_layout& el,
                                                            int32_t worker_num, instance* inst, unfinished_call& held,
                                                            queue_cursor& q) {
    if (el.by_output < 0) [[unlikely]] {
        datum* outputs[2] = {nullptr, nullptr};
        outputs[o] = value;
        deliver_alone<OWNED>(outputs, 2, el, worker_num, inst, held, q);
        return;
    }
    const sole_output_delivery& sole = el.sole_outputs[o];
    if constexpr (!OWNED) {
        if (sole.steps_kind == static_cast<int8_t>(wire_step_kind::control_alone)) {
            // the output goes into control inputs alone, each of which makes its entry ready: the value is not held
            for (const wire_step* w = sole.steps; w != sole.steps_end; ++w) {
                TRACE_HOOK(trace_delivered(w->to, w->input, value));
                queue_ready_alone(q, &w->to, inst, held);
            }
            release_ref(value);
            let_go_of_dead_slots_alone(instance_states(inst), sole.dead, sole.dead_end);
            return;
        }
    }
    datum* outputs[2] = {nullptr, nullptr};
    outputs[o] = value;
    if constexpr (OWNED) {
        // a consumer made ready may run on another thread at once
        let_go_of_dead_slots_alone(instance_states(inst), sole.dead, sole.dead_end);
    }
    deliver_one_value_alone<OWNED>(sole.steps, sole.steps_end, sole.steps_kind, value, outputs, inst, held, q);
    // still there when no slot took it
    release_ref(outputs[o]);
    if constexpr (!OWNED) {
        // a consumer made ready runs only after this delivery, on this thread: what can never run now lets its values
        // go last, when fewer values are live across a release that may free one
        let_go_of_dead_slots_alone(instance_states(inst), sole.dead, sole.dead_end);
    }
}

// deliver_alone for an instance that the calling worker of several owns, out of line.
[[gnu::noinline]] inline void deliver_owned(datum** outputs, int32_t count, const entry_layout& el,
                                                   int32_t worker_num, instance* inst, unfinished_call& held) {
    queue_cursor none{nullptr, nullptr, nullptr};
    deliver_alone<true>(outputs, count, el, worker_num, inst, held, none);
}
// deliver_along, left to the compiler to inline or not at each caller.
inline void deliver_shared(datum** outputs, int32_t count, const entry_layout& el, int32_t worker_num, instance* inst,
                           unfinished_call& held) {
    deliver_along(outputs, count, el, worker_num, inst, held);
}

// The delivery under the policy read now, with the one-thread form inlined at the caller: for the ways that every
// call takes (the end of an entry's run, a custom worker's outputs to its caller).
// q: the run's one queue when the caller has it at hand, else null.
[[gnu::always_inline]] inline void deliver_inlined_alone(datum** outputs, int32_t count, const entry_layout& el,
                                                         int32_t worker_num, instance* inst, unfinished_call& held,
                                                         ready_queue* q = nullptr) {
    if (one_thread_policy()) {
        queue_cursor c = queue_cursor_of(q ? q : lone_queue.load(std::memory_order_relaxed));
        deliver_alone(outputs, count, el, worker_num, inst, held, c);
        queue_put_back(c);
    } else if (owned_by_maker(inst)) {
        deliver_owned(outputs, count, el, worker_num, inst, held);
    } else {
        deliver_shared(outputs, count, el, worker_num, inst, held);
    }
}

// Delivers count outputs of entry worker_num (el in inst's layout) along its wires and releases them (all are taken
// over). The entries made ready are queued in the order they became ready. A count
// of inst that held holds goes with the first queued call (inst must not be touched once it went); an empty held
// holds none, and every queued call is counted. No builtin runs on the way, so the policy stays as it was read.
inline void deliver_outputs(datum** outputs, int32_t count, const entry_layout& el, int32_t worker_num,
                            instance* inst, unfinished_call& held) {
    if (one_thread_policy()) {
        deliver_alone_out_of_line(outputs, count, el, worker_num, inst, held);
    } else if (owned_by_maker(inst)) {
        deliver_owned(outputs, count, el, worker_num, inst, held);
    } else {
        deliver_shared(outputs, count, el, worker_num, inst, held);
    }
}

}  // namespace
