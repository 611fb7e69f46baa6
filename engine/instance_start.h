#pragma once
// Inside the engine: the start of an instance beyond the short way of one thread that the run of a call inlines
// (engine/instance.cpp): its transaction, whether its maker owns it, the hand-out of its inputs in full and the
// queueing of its first calls. Kept out of the run's file, whose one-thread loop is inlined as far as the compiler's
// budget for that file goes.
#include <atomic>
#include <cstdint>

#include "engine/body_layout.h"
#include "engine/call_states.h"
#include "engine/instance.h"
#include "model/worker_def.h"
#include "runtime/datum.h"

struct datum;

// hand_out_inputs for inputs that some entry does not take, or an instance with a transaction.
void hand_out_inputs_in_full(instance* inst, datum** params, int32_t inputs);

// The rest of an instance's start, for inst whose record is written but for its count: its transaction, whether it
// is owned by its maker, its inputs (params, taken over, or null) and the queueing of its first calls with the
// creator's count. Returns null when a global store that its worker uses has no value (inst is then freed), else
// inst, which may already have ended.
instance* start_instance_in_full(instance* inst, datum** params, int64_t start_ticks);

// The instance's input values, handed to its ENTRY_INPUT entries; params are then kept for a retry or released.
// ALONE: under the one-thread policy, where a count goes up by plain steps, for an instance without a transaction;
// the worker's count of inputs, which only this thread changes then, is read relaxed.
template <bool ALONE = false>
[[gnu::always_inline]] inline void hand_out_inputs(instance* inst, datum** params) {
    int32_t inputs =
        std::atomic_ref(inst->def->num_inputs).load(ALONE ? std::memory_order_relaxed : std::memory_order_acquire);
    char* states = instance_states(inst);
    auto value_at = [states](const io_entry& io) { return reinterpret_cast<datum**>(states + io.value_offset); };
    const body_layout* layout = inst->layout;
    if constexpr (ALONE) {
        // most workers have one input, taken by one or two entries: the last takes the caller's reference over
        int32_t lone = layout->lone_input_entries;
        if (lone != 0 && inputs == 1) [[likely]] {
            datum* given = params[0];
            *reinterpret_cast<datum**>(states + layout->lone_input_offsets[0]) = given;
            if (lone == 2) {
                if (given) add_ref_alone(given);
                *reinterpret_cast<datum**>(states + layout->lone_input_offsets[1]) = given;
            }
            return;
        }
    }
    if (inputs == layout->inputs_covered && (ALONE || !inst->transaction_link)) [[likely]] {
        // every input has an entry, whose last takes the caller's reference over: nothing is left in params
        for (const io_entry& io : layout->input_entries) {
            datum* given = params[io.io_num];
            if (!io.last_of_input) {
                if constexpr (ALONE) {
                    if (given) add_ref_alone(given);
                } else {
                    add_ref(given);
                }
            }
            *value_at(io) = given;
        }
        return;
    }
    hand_out_inputs_in_full(inst, params, inputs);
}

