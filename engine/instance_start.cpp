// The start of an instance beyond the short way of one thread: its transaction, whether its maker owns it, the
// hand-out of its inputs in full and the queueing of its first calls.
#include "engine/instance_start.h"

#include <algorithm>
#include <vector>

#include "engine/constant_copies.h"
#include "engine/delivery.h"
#include "engine/instance_blocks.h"
#include "engine/scheduler.h"
#include "engine/sharing.h"
#include "engine/stores.h"
#include "engine/trace_hook.h"
#include "runtime/datum.h"

namespace {

// Queues the entries of `ready` (batches marked by moves_only) as first calls of inst. The creator's count goes with
// the last batch (inst must not be touched once it went).
[[gnu::always_inline]] inline void queue_first_calls(instance* inst, const std::vector<int32_t>& ready,
                                                     const std::vector<uint32_t>& moves_only,
                                                     unfinished_call& creator) {
    if (ready.size() - 1 < READY_BATCH) [[likely]] {
        // one batch, the creator's count with it
        add_queue_batch_held(ready.data(), static_cast<int32_t>(ready.size()), creator, moves_only[0]);
        return;
    }
    for (size_t first = 0; first < ready.size(); first += READY_BATCH) {
        int32_t count = static_cast<int32_t>(std::min<size_t>(READY_BATCH, ready.size() - first));
        uint32_t mask = moves_only[first / READY_BATCH];
        if (first + static_cast<size_t>(count) == ready.size()) {
            add_queue_batch_held(ready.data() + first, count, creator, mask);
            return;
        }
        add_queue_batch(ready.data() + first, count, inst, mask);
    }
}

// With several worker threads the order of calls is free, so an instance that the calling worker owns (made inside
// its window) does not queue its input entries and constants: their values go along their wires at once, as their
// runs would deliver them, and only the consumers they make ready are queued. The trace build runs every entry, so
// that its record of runs stays whole.
#if defined(KAROVEL_TRACE) && KAROVEL_TRACE
constexpr bool GIVE_VALUES_AT_START = false;
#else
constexpr bool GIVE_VALUES_AT_START = true;
#endif

// The runs of the input entries and constants among the entries of inst ready at its start (none has a control
// input), in entry order: inst was just made by the calling worker, which owns it, and its inputs are handed out.
// An input entry gives its value once and its slot is left empty; a constant gives the thread's own copy of a plain
// number, or its value. The calls they make ready are counted anew; the creator's count keeps inst alive meanwhile.
[[maybe_unused]] void give_values_at_start(instance* inst) {
    const body_layout* layout = inst->layout;
    char* states = instance_states(inst);
    for (int32_t k : layout->ready_at_start) {
        const entry_layout& el = layout->entries[static_cast<size_t>(k)];
        datum* value;
        if (el.type == ENTRY_INPUT) {
            datum** slot = reinterpret_cast<datum**>(states + el.offset) + el.value_slot;
            value = *slot;
            *slot = nullptr;
        } else if (el.type == ENTRY_CONSTANT) {
            value = constant_value_of_thread(el.constant);
        } else {
            continue;
        }
        unfinished_call none;
        deliver_owned(&value, 1, el, k, inst, none);
    }
}

}  // namespace

// hand_out_inputs for inputs that some entry does not take, or an instance with a transaction.
void hand_out_inputs_in_full(instance* inst, datum** params, int32_t inputs) {
    char* states = instance_states(inst);
    auto value_at = [states](const io_entry& io) { return reinterpret_cast<datum**>(states + io.value_offset); };
    if (own_transaction(inst)) {
        for (const io_entry& io : inst->layout->input_entries) {
            *value_at(io) = io.io_num >= 0 && io.io_num < inputs ? add_ref(params[io.io_num]) : nullptr;
        }
        keep_saved_inputs(inst, params, inputs);
        return;
    }
    // the last entry of each input takes the caller's reference over; the ones before it count it up
    for (const io_entry& io : inst->layout->input_entries) {
        datum* given = nullptr;
        if (io.io_num >= 0 && io.io_num < inputs) {
            given = params[io.io_num];
            if (io.last_of_input) {
                params[io.io_num] = nullptr;
            } else {
                add_ref(given);
            }
        }
        *value_at(io) = given;
    }
    for (int32_t i = 0; i < inputs; ++i) release_ref(params[i]);
}

// The rest of start_instance, for an instance whose record is written but for its count: its transaction, whether
// it is owned by its maker, its inputs and the queueing of its first calls with the creator's count.
instance* start_instance_in_full(instance* inst, datum** params, int64_t start_ticks) {
    worker_def* def = inst->def;
    instance* parent = inst->parent;
    // the creator's count, held below
    inst->in_progress.store(1, std::memory_order_relaxed);
    if (def->num_uses != 0 && !build_transaction(inst)) {
        int32_t inputs = params ? std::atomic_ref(def->num_inputs).load(std::memory_order_acquire) : 0;
        for (int32_t i = 0; i < inputs; ++i) release_ref(params[i]);
        free_instance(inst);
        return nullptr;
    }
    // Made inside one of this worker's windows, nobody else can reach it until a call of it is stolen; but a
    // transaction may start a retry of the call on any thread, whose end reaches the parent.
    if (one_thread_policy()) {
        // nothing is owned: one thread reaches everything alike
    } else if (makes_owned_instances() && !inst->transaction_link) {
        inst->start_ticks_and_owned.store(start_ticks | OWNED_BY_MAKER, std::memory_order_relaxed);
    } else {
        share_callers_of_shared(parent);
    }
    TRACE_HOOK(trace_instance_made(inst));
    if (params) hand_out_inputs(inst, params);
    // the creator's count: the instance cannot end while its first calls are still being queued. When none went
    // with a call, the instance could never do anything, and ending the count ends it at once.
    unfinished_call creator(inst);
    const body_layout* layout = inst->layout;
    if (GIVE_VALUES_AT_START && owned_by_maker(inst)) {
        give_values_at_start(inst);
        if (!layout->queued_when_owned.empty()) {
            queue_first_calls(inst, layout->queued_when_owned, layout->queued_when_owned_moves_only, creator);
        }
    } else if (!layout->ready_at_start.empty()) {
        queue_first_calls(inst, layout->ready_at_start, layout->ready_moves_only, creator);
    }
    creator.end();
    return inst;
}

