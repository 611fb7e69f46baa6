// The delivery's ways out of line: the release of entries that never run, an If's one output on several threads,
// the one-thread form for fewer outputs than an entry has, and the forms that callers other than the run of an
// entry reach.
#include "engine/delivery.h"

// Walks the kill sets of worker_num, the range kill_start[worker_num] up to kill_start[worker_num
// + 1], and clears the slots listed by each set whose output stayed empty. The outputs are only
// read here, so their references stay with the caller.
void release_entries_that_never_run(int32_t worker_num, const datum* const* outputs, int32_t count, instance* inst) {
    const body_layout* layout = inst->layout;
    char* states = instance_states(inst);
    const dead_slot* steps = layout->dead_slots.data();
    bool alone = instance_alone(inst);
    for (int32_t i = layout->kill_start[worker_num]; i < layout->kill_start[worker_num + 1]; ++i) {
        const kill_set& ks = layout->kill_sets[i];
        // An output past count is as empty as a null one: with count 1, a set for output 1 is let
        // go.
        if (ks.output < count && outputs[ks.output]) continue;
        if (alone) {
            let_go_of_dead_slots<true>(states, steps + ks.first, steps + ks.end);
        } else {
            let_go_of_dead_slots<false>(states, steps + ks.first, steps + ks.end);
        }
    }
}

void deliver_one_output(const entry_layout& el, int32_t o, datum** outputs, int32_t count, instance* inst,
                        unfinished_call& held) {
    const body_layout* layout = inst->layout;
    // Neighbouring starts bound one output's wires: with by_output 4 and o 1, elements 5 and 6 are
    // the first wire and the end.
    const int32_t* start = &layout->output_wire_start[static_cast<size_t>(el.by_output + o)];
    deliver_wires(layout->output_wires.data(), start[0], start[1], outputs, count, inst, held);
}

template <bool OWNED>
void deliver_padded_alone(datum** outputs, int32_t count, const entry_layout& el, int32_t worker_num, instance* inst,
                          unfinished_call& held, ready_queue* q) {
    run_params padded(el.num_outputs);
    // The references move with the pointers, so the caller must not release its array afterwards.
    // A negative count copies nothing.
    std::copy(outputs, outputs + std::max(count, 0), padded.slots);
    queue_cursor c = queue_cursor_or_none(q);
    // Passing num_outputs as the count keeps deliver_alone from taking its padding branch again.
    deliver_alone<OWNED>(padded.slots, el.num_outputs, el, worker_num, inst, held, c);
    queue_put_back(c);
}

void deliver_alone_out_of_line(datum** outputs, int32_t count, const entry_layout& el, int32_t worker_num,
                               instance* inst, unfinished_call& held) {
    queue_cursor c = queue_cursor_of(lone_queue.load(std::memory_order_relaxed));
    deliver_alone(outputs, count, el, worker_num, inst, held, c);
    queue_put_back(c);
}

void deliver_outputs(datum** outputs, int32_t count, int32_t worker_num, instance* inst, unfinished_call& held) {
    const body_layout* layout = inst->layout;
    if (layout && worker_num >= 0 && worker_num < layout->num_workers) {
        deliver_outputs(outputs, count, layout->entries[static_cast<size_t>(worker_num)], worker_num, inst, held);
        return;
    }
    // The outputs are taken over even with no wires to follow, so their references end here.
    for (int32_t o = 0; o < count; ++o) release_ref(outputs[o]);
}

// The template's body is in this file alone, while deliver_alone in the header calls either form.
template void deliver_padded_alone<false>(datum**, int32_t, const entry_layout&, int32_t, instance*, unfinished_call&,
                                          ready_queue*);
template void deliver_padded_alone<true>(datum**, int32_t, const entry_layout&, int32_t, instance*, unfinished_call&,
                                         ready_queue*);
