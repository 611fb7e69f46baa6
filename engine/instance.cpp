// Worker instances: their creation, the run of one ready entry, and their end. Instances run from their body's
// layout (engine/body_layout.h), in blocks from engine/instance_blocks.h; the values a run gives are delivered along
// the wires by engine/delivery.h.
#include "engine/instance.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/body_layout.h"
#include "engine/call_states.h"
#include "engine/constant_copies.h"
#include "engine/delivery.h"
#include "engine/instance_blocks.h"
#include "engine/instance_start.h"
#include "engine/invoke.h"
#include "engine/profile.h"
#include "engine/rooms.h"
#include "engine/scheduler.h"
#include "engine/sharing.h"
#include "engine/stores.h"
#include "engine/trace_hook.h"
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
#include "engine/test_hooks.h"
#endif
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/thread_policy.h"
#include "values/company.h"
#include "values/company_ids.h"
#include "values/list.h"
#include "values/scalar.h"

// Never a datum's address, since datums are aligned: only its lowest bit is set, so that whether any of a run of
// slots holds a reference is one OR over them all (release_call_states).
datum* const CONSUMED_SLOT = reinterpret_cast<datum*>(uintptr_t{1});
static_assert(alignof(datum) >= 2, "the marker's address must be one no datum can have");
static_assert(static_cast<uintptr_t>(dead_action::mark_taken) == 1, "a dead slot is left holding the marker's address");

namespace {

// Whether any of the n slots from s holds a reference. Most are empty by now, or hold the marker of a taken value. A
// datum's address has its lowest bit clear, the marker only that bit: the OR of all slots has another bit set only
// when some slot holds a reference. Four slots at a time, in two 16-byte lanes; the last four are read as one more
// group, which may overlap the one before (an OR does not mind reading a slot twice).
bool any_reference(datum* const* s, int32_t n) {
    using two_slots = uintptr_t __attribute__((vector_size(16)));
    auto four_at = [s](int32_t i) {
        two_slots a, b;
        memcpy(&a, s + i, sizeof a);
        memcpy(&b, s + i + 2, sizeof b);
        return a | b;
    };
    uintptr_t all = 0;
    if (n >= 4) {
        two_slots lanes = four_at(n - 4);
        for (int32_t i = 0; i < n - 4; i += 4) lanes |= four_at(i);
        all = lanes[0] | lanes[1];
    } else {
        switch (n) {
            case 3: all |= reinterpret_cast<uintptr_t>(s[2]); [[fallthrough]];
            case 2: all |= reinterpret_cast<uintptr_t>(s[1]); [[fallthrough]];
            case 1: all |= reinterpret_cast<uintptr_t>(s[0]); break;
            default: break;
        }
    }
    return (all & ~reinterpret_cast<uintptr_t>(CONSUMED_SLOT)) != 0;
}

// Releases what call states still hold: inputs that never ran, outputs that the callback did not take. The instance
// has ended: no other thread touches its call states any more.
void release_call_states(instance* inst) {
    auto* s = reinterpret_cast<datum**>(instance_states(inst));
    int32_t n = inst->layout->held_slots;
    if (!any_reference(s, n)) [[likely]] return;
    for (int32_t i = 0; i < n; ++i) {
        if (holds_reference(s[i])) release_ref(s[i]);
    }
}

// The values of the child's outputs, into count empty slots (a run_params clears them): for each number, the first
// output entry in entry order that holds one.
void gather_outputs(instance* child, datum** outputs, int32_t count) {
    char* states = instance_states(child);
    for (const io_entry& out : child->layout->output_entries) {
        int32_t io = out.io_num;
        if (io < 0 || io >= count || outputs[io]) continue;
        // the child has ended: no other thread touches its call states any more
        auto* value = reinterpret_cast<datum**>(states + out.value_offset);
        if (!holds_reference(*value)) continue;
        outputs[io] = *value;
        *value = nullptr;
    }
}

// init_custom_worker. Under the one-thread policy a call with inputs, outside transactions, whose body's entries
// ready at the start fit one batch (nearly every call) takes a short way: the instance's count is that of its
// first calls from the start, and they go straight into the run's one queue, in entry order as any batch does.
// q is the cursor of the run's one queue while the one-thread policy is on, else a cursor of no queue. timed: the
// profile is collected (profile_collected, which a loop that runs calls reads once). *in_full, when given, is set
// when the start took start_instance_in_full, which may end instances (one that has nothing to run ends at once) and
// with them Main.
[[gnu::always_inline]] inline instance* start_instance(int32_t worker_num, instance* parent, worker_def* def,
                                                       completion_callback callback, void* callback_data,
                                                       datum** params, queue_cursor& q, bool timed,
                                                       bool* in_full = nullptr) {
    const body_layout* layout = current_layout(def->implementation.body);
    void* block = new_instance_block(layout);
    transaction* writer = enclosing_writer(parent);
    int64_t start_ticks = timed ? profile_ticks() : 0;
    int32_t first_calls = layout->first_calls_in_one_batch;
    if (q.queue && params && !writer && def->num_uses == 0 && first_calls != 0) [[likely]] {
        // without a transaction at the start it never has one
        int64_t plain = callback == call_done_callback && parent ? layout->plain_end_mark : 0;
        auto* inst = new (block) instance{def,           callback, callback_data, parent,    nullptr,
                                          {start_ticks | plain}, layout,   worker_num,    {first_calls}};
        TRACE_HOOK(trace_instance_made(inst));
        hand_out_inputs<true>(inst, params);
        // most bodies start with one or two calls, the runs of their input entries: a push of a known count has no
        // loop
        const int32_t* first = layout->ready_at_start.data();
        if (first_calls == 2) {
            queue_push_alone(q, first, 2, inst);
        } else if (first_calls == 1) {
            queue_push_alone(q, first, 1, inst);
        } else {
            queue_push_alone(q, first, first_calls, inst);
        }
        return inst;
    }
    if (in_full) *in_full = true;
    // the count is start_instance_in_full's to set
    auto* inst = new (block) instance{def, callback, callback_data, parent, writer, {start_ticks}, layout, worker_num, {0}};
    queue_put_back(q);
    inst = start_instance_in_full(inst, params, start_ticks);
    queue_read_again(q);
    return inst;
}

// Takes the entry's inputs for a run. The slots keep counting as filled, holding the marker instead.
[[gnu::always_inline]] inline void take_inputs(datum** s, const entry_layout& el, datum** params) {
    if (el.single_feed) {
        // the producer only ever fills an empty slot, and this one is full until this run reopens it
        datum* v = std::atomic_ref(s[0]).load(std::memory_order_acquire);
        params[0] = holds_reference(v) ? v : nullptr;
        if (v) std::atomic_ref(s[0]).store(CONSUMED_SLOT, std::memory_order_relaxed);
        return;
    }
    // Every slot is full once the entry is ready, and producers only ever fill an empty one, so no producer writes
    // these slots until this run reopens them: they are read without the call state's lock.
    for (int32_t i = 0; i < el.num_inputs; ++i) {
        datum* v = std::atomic_ref(s[i]).load(std::memory_order_relaxed);
        params[i] = holds_reference(v) ? v : nullptr;
        if (v) std::atomic_ref(s[i]).store(CONSUMED_SLOT, std::memory_order_relaxed);
    }
    if (el.control_in_count) reopen_control(fill_count_of(s, el), el.need == 1, el.control_once);
}

// A run that left an output position empty leaves that input slot empty too, so a new value can fill it.
[[gnu::always_inline]] inline void reopen_emptied_slots(datum** s, const entry_layout& el, datum** params) {
    int32_t shared = std::min(el.num_inputs, el.num_outputs);
    bool any = false;
    for (int32_t i = 0; i < shared && !any; ++i) any = !params[i];
    if (!any) return;
    if (el.single_feed) {
        // release: the producer that fills it anew sees the slot's earlier value gone
        if (std::atomic_ref(s[0]).load(std::memory_order_relaxed) == CONSUMED_SLOT) {
            std::atomic_ref(s[0]).store(nullptr, std::memory_order_release);
        }
        return;
    }
    // Each slot is full until this store, so no producer writes it meanwhile; release: the producer that fills it
    // anew sees the slot's earlier value gone.
    for (int32_t i = 0; i < shared; ++i) {
        if (!params[i] && std::atomic_ref(s[i]).load(std::memory_order_relaxed) == CONSUMED_SLOT) {
            std::atomic_ref(s[i]).store(nullptr, std::memory_order_release);
        }
    }
}

// ENTRY_LOCAL, ENTRY_INPUT and ENTRY_OUTPUT: a local passes its input on, an input produces the value it was given,
// an output keeps the value for the instance's caller. Returns whether the run has outputs to deliver (in params);
// if not, what it held is released.
[[gnu::always_inline]] inline bool run_plain_entry(datum** s, const entry_layout& el, datum** params) {
    // An output entry's one slot is never reopened, so it runs at most once in an instance, and only the
    // instance's end reads its value after that: no other thread touches it meanwhile. So does an input entry
    // without a control input (it is ready once, at the start); one with a control input runs again each time a
    // control value arrives, maybe on two threads at once, and only one of them may take the value.
    if (el.type == ENTRY_OUTPUT) {
        // Its value is kept in its input slot, which stays full: a producer that finds it full drops its value, so
        // the entry never runs again (atomic accesses: such a producer may be looking at it).
        datum** value = &s[el.value_slot];
        datum* earlier = std::atomic_ref(*value).load(std::memory_order_relaxed);
        if (holds_reference(earlier)) release_ref(earlier);
        std::atomic_ref(*value).store(params[0] ? params[0] : CONSUMED_SLOT, std::memory_order_relaxed);
        params[0] = nullptr;
    } else if (el.type == ENTRY_INPUT && el.need == 0) {
        datum** value = &s[el.value_slot];
        params[0] = *value;
        *value = nullptr;
    } else if (el.type == ENTRY_INPUT) {
        params[0] = take_slot(&s[el.value_slot], nullptr, one_thread_policy());
    }
    // an input that was not given leaves its output empty
    if (el.num_outputs > 0) return true;
    for (int32_t i = 0; i < el.num_inputs; ++i) release_ref(params[i]);
    return false;
}

// The child's outputs, given to the consumers of its call in parent (el in parent's layout); held as for
// deliver_outputs (a count of parent).
[[gnu::always_inline]] inline void deliver_to_caller(instance* parent, int32_t worker_num, datum** outputs,
                                                     int32_t count, unfinished_call& held) {
    TRACE_HOOK(trace_call_finished(parent, worker_num));
    const entry_layout& el = parent->layout->entries[static_cast<size_t>(worker_num)];
    // every call of a custom worker ends here
    deliver_inlined_alone(outputs, count, el, worker_num, parent, held);
}

// deliver_child_outputs for any count of outputs and output entries, or a child without a parent.
[[gnu::noinline]] void deliver_child_outputs_in_full(instance* parent, int32_t worker_num, instance* child,
                                                     int32_t count, unfinished_call& held) {
    run_params outputs(count);
    gather_outputs(child, outputs.slots, count);
    if (parent) {
        TRACE_HOOK(trace_call_finished(parent, worker_num));
        const entry_layout& el = parent->layout->entries[static_cast<size_t>(worker_num)];
        deliver_outputs(outputs.slots, count, el, worker_num, parent, held);
        return;
    }
    for (int32_t o = 0; o < count; ++o) release_ref(outputs.slots[o]);
}

// The child's outputs to the consumers of its call in parent; held as for deliver_outputs (a count of parent).
[[gnu::always_inline]] inline void deliver_child_outputs(instance* parent, int32_t worker_num, instance* child,
                                                         unfinished_call& held) {
    int32_t count = std::atomic_ref(child->def->num_outputs).load(std::memory_order_acquire);
    const body_layout* layout = child->layout;
    if (count != layout->outputs_once || count > FEW_PARAMS || !parent) [[unlikely]] {
        deliver_child_outputs_in_full(parent, worker_num, child, count, held);
        return;
    }
    // each output has exactly one entry, which holds its value or nothing: the child has ended, and no other
    // thread touches its call states any more
    datum* outputs[FEW_PARAMS];
    char* states = instance_states(child);
    for (const io_entry& out : layout->output_entries) {
        auto* value = reinterpret_cast<datum**>(states + out.value_offset);
        outputs[out.io_num] = holds_reference(*value) ? *value : nullptr;
        *value = nullptr;
    }
    deliver_to_caller(parent, worker_num, outputs, count, held);
}

// Ends one finished instance. Returns the parent whose count of its call of inst is now to be ended, or null: at
// top level, when the count went with a call that the outputs made ready, or with the instance's retry.
instance* end_instance(instance* inst) {
    const body_layout* layout = inst->layout;
    instance* parent = inst->parent;
    // Most ends: a call of a custom worker outside transactions whose body leaves nothing but its outputs in the
    // slots, each output of one entry. The outputs go to the caller, and no slot needs a look.
    if (inst->callback == call_done_callback && !inst->transaction_link && parent && layout->drained_at_end) {
        int32_t count = std::atomic_ref(inst->def->num_outputs).load(std::memory_order_acquire);
        if (count == layout->outputs_once && count <= FEW_PARAMS) [[likely]] {
            TRACE_HOOK(trace_report_waiting_of(inst));
            datum* outputs[FEW_PARAMS];
            char* states = instance_states(inst);
            for (const io_entry& out : layout->output_entries) {
                datum* value = *reinterpret_cast<datum**>(states + out.value_offset);
                outputs[out.io_num] = holds_reference(value) ? value : nullptr;
            }
            unfinished_call call_in_parent(parent);
            deliver_to_caller(parent, inst->worker_num, outputs, count, call_in_parent);
            if (profile_collected()) add_profile_time(inst->def, profile_ticks() - instance_start_ticks(inst));
            TRACE_HOOK(trace_instance_ended(inst, false));
            free_instance(inst);
            return call_in_parent.pass_on();
        }
    }
    // finish_transaction finds no transaction of its own in an inherited link
    bool retried = inst->transaction_link && finish_transaction(inst);
    TRACE_HOOK(if (!retried) trace_report_waiting_of(inst));
    unfinished_call call_in_parent(inst->parent);
    if (retried) call_in_parent.pass_on();
    if (!retried && inst->callback == call_done_callback) {
        deliver_child_outputs(inst->parent, inst->worker_num, inst, call_in_parent);
    } else if (!retried && inst->callback) {
        inst->callback(inst->parent, inst->worker_num, inst, inst->callback_data);
    }
    release_call_states(inst);
    if (!retried && profile_collected()) add_profile_time(inst->def, profile_ticks() - instance_start_ticks(inst));
    TRACE_HOOK(trace_instance_ended(inst, retried));
    free_instance(inst);
    return call_in_parent.pass_on();
}

#if !(defined(KAROVEL_TRACE) && KAROVEL_TRACE)

// end_instance under the one-thread policy, inline for the end that nearly every call has: a body that leaves
// nothing but its one output in its slots, called by a custom worker's entry outside transactions. That output goes
// to the caller's consumers in hand. q is the cursor of the run's one queue; TIMED: the profile is on (and stays on
// for the run). `in_full` is set when the end took end_instance, whose callback may have stopped the engine.
template <bool TIMED>
[[gnu::always_inline]] inline instance* end_instance_alone(instance* inst, queue_cursor& q, bool& in_full) {
    const body_layout* layout = inst->layout;
    instance* parent = inst->parent;
    // relaxed: only the count is read, not the output types that a change publishes with it
    if (ends_plainly(inst) && std::atomic_ref(inst->def->num_outputs).load(std::memory_order_relaxed) == 1) [[likely]] {
        datum* value = *reinterpret_cast<datum**>(instance_states(inst) + layout->one_output_offset);
        int32_t worker_num = inst->worker_num;
        // nothing of inst is needed for the delivery: its block goes back first, so that nothing of it stays live
        // across the delivery's calls out of line but what the profile times it by
        worker_def* def = TIMED ? inst->def : nullptr;
        int64_t started = TIMED ? instance_start_ticks(inst) : 0;
        free_instance(inst);
        unfinished_call call_in_parent(parent);
        const entry_layout& el = parent->layout->entries[static_cast<size_t>(worker_num)];
        if (el.one_wire && holds_reference(value)) [[likely]] {
            deliver_along_one_wire_alone(el.steps, el.steps->kind, value, instance_states(parent), q, parent,
                                         call_in_parent);
        } else {
            // an empty output, or several wires: the whole delivery, out of line
            datum* outputs[1] = {holds_reference(value) ? value : nullptr};
            queue_put_back(q);
            with_count_out_of_line(call_in_parent, [&](unfinished_call& lent) {
                deliver_alone_out_of_line(outputs, 1, el, worker_num, parent, lent);
            });
            queue_read_again(q);
        }
        if constexpr (TIMED) add_profile_time(def, profile_ticks() - started);
        return call_in_parent.pass_on();
    }
    in_full = true;
    queue_put_back(q);
    instance* parent_to_end = end_instance(inst);
    queue_read_again(q);
    return parent_to_end;
}

// cleanup_custom_worker under the one-thread policy, from its loop: inst and the callers that finish with it end.
// q is the run's one queue, whose places the loop wrote back before the call.
// TIMED: the profile is on, and the start ticks stay live across the delivery.
template <bool TIMED>
[[gnu::noinline]] void end_instances_alone(instance* inst, ready_queue* q) {
    if (!one_thread_policy()) [[unlikely]] {
        cleanup_custom_worker(inst);
        return;
    }
    queue_cursor c = queue_cursor_of(q);
    bool in_full = false;
    while (instance* parent = end_instance_alone<TIMED>(inst, c, in_full)) {
        int32_t left = parent->in_progress.load(std::memory_order_relaxed) - 1;
        parent->in_progress.store(left, std::memory_order_relaxed);
        if (left != 0) break;
        inst = parent;
    }
    queue_put_back(c);
}

// end_instances_alone from the loop that holds q, the cursor of the run's one queue. It comes after something out of
// line that may have ended the policy: then other threads push into q under its lock (a listener's calls), and the
// places the cursor read before are no longer q's to write back.
template <bool TIMED>
[[gnu::always_inline]] inline void end_instances_alone(instance* inst, queue_cursor& q) {
    if (one_thread_policy()) queue_put_back(q);
    end_instances_alone<TIMED>(inst, q.queue);
    queue_read_again(q);
}

// The end of inst under the one-thread policy in the loop that runs calls: its own end inline, and the ends of the
// callers that finish with it out of line. Returns whether something ran out of line that may have stopped the
// engine or ended the policy. `called`: something out of line ran before, which may have ended the policy already.
template <bool TIMED>
[[gnu::always_inline]] inline bool end_in_loop(instance* inst, queue_cursor& q, bool called) {
    if (called) [[unlikely]] {
        end_instances_alone<TIMED>(inst, q);
        return true;
    }
    bool in_full = false;
    instance* parent = end_instance_alone<TIMED>(inst, q, in_full);
    if (!parent) return in_full;
    int32_t left = parent->in_progress.load(std::memory_order_relaxed) - 1;
    parent->in_progress.store(left, std::memory_order_relaxed);
    if (left != 0) return in_full;
    // the end of Main may stop the engine
    end_instances_alone<TIMED>(parent, q);
    return true;
}


#endif

// Runs one ready entry of run's instance, with run's count of it: ENTRY_RUN_DONE, CALL_GOES_ON (or a builtin's
// own positive code: the count went with the call, which finishes elsewhere), or negative when a fatal error stopped
// the engine (the count is kept for good, with the instance).
[[gnu::always_inline]] inline int32_t run_entry(int32_t worker_num, unfinished_call& run) {
    instance* inst = run.counted();
    TRACE_HOOK(trace_run_scope trace_scope(inst, worker_num));
    const entry_layout& el = inst->layout->entries[worker_num];
    datum** s = state_of(inst, worker_num);
    run_params params_array(el.capacity, el.num_inputs);
    datum** params = params_array.slots;
    take_inputs(s, el, params);
    // every run that ends here delivers from one place, where the delivery of one thread alone is inlined
    datum** outputs = params;
    int32_t count = el.num_outputs;
    datum* value = nullptr;
    switch (el.type) {
        case ENTRY_CALL: {
            int32_t result = execute_entry_call(el, worker_num, inst, params);
            if (result != CALL_DONE) {
                TRACE_HOOK(if (result == CALL_GOES_ON) trace_scope.call_goes_on());
                run.pass_on();
                return result;
            }
            reopen_emptied_slots(s, el, params);
            break;
        }
        case ENTRY_GET_GLOBAL: {
            int32_t result = read_global(inst, worker_num, &value);
            if (result != ENTRY_RUN_DONE) {
                run.pass_on();
                return result;
            }
            outputs = &value;
            count = 1;
            break;
        }
        case ENTRY_SET_GLOBAL: {
            int32_t result = write_global(inst, worker_num, params[0]);
            if (result != ENTRY_RUN_DONE) run.pass_on();
            return result;
        }
        case ENTRY_GET_ROOM:
        case ENTRY_SET_ROOM: {
            const char* name = inst->layout->names[static_cast<size_t>(worker_num)].c_str();
            int32_t result = el.type == ENTRY_GET_ROOM ? get_comp_room_by_name(params, name, worker_num, inst)
                                                       : set_comp_room_by_name(params, name, worker_num, inst);
            if (result != CALL_DONE) {
                run.pass_on();
                return result;
            }
            reopen_emptied_slots(s, el, params);
            break;
        }
        case ENTRY_CONSTANT:
            params[0] = constant_value(el.constant);
            count = 1;
            break;
        default:
            if (!run_plain_entry(s, el, params)) return ENTRY_RUN_DONE;
            break;
    }
    // the run's own count of inst goes with the first call its outputs made ready, if any
    deliver_inlined_alone(outputs, count, el, worker_num, inst, run);
    return ENTRY_RUN_DONE;
}

#if !(defined(KAROVEL_TRACE) && KAROVEL_TRACE)

// run_entry out of line, for the one-thread run's rare kinds: kept out of its loop, whose registers it would take.
[[gnu::noinline]] int32_t run_entry_in_full(int32_t worker_num, unfinished_call& run) {
    return run_entry(worker_num, run);
}

// The run of an entry whose control input, a bit of its count, let it run: the next one may arrive. One thread.
inline void reopen_control_alone(datum** s, const entry_layout& el) {
    int32_t* count = fill_count_of(s, el);
    *count &= ~CONTROL_ARRIVED;
}

// reopen_emptied_slots for a call of one or two inputs under one thread: each slot was full until now, and holds the
// marker unless its value was not a reference.
[[gnu::always_inline]] inline void reopen_emptied_alone(datum** s, const entry_layout& el, datum** params) {
    if (el.num_outputs == 0) return;
    if (!params[0] && s[0] == CONSUMED_SLOT) s[0] = nullptr;
    if (el.num_inputs == 2 && el.num_outputs >= 2 && !params[1] && s[1] == CONSUMED_SLOT) s[1] = nullptr;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAROVEL_CHECKED_BUILD 1
#endif
#endif
#if !defined(KAROVEL_CHECKED_BUILD) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
                                        (defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS))
#define KAROVEL_CHECKED_BUILD 1
#endif

// v, which the caller knows to hold a value: what follows it then has no test for an empty one. The sanitizer and
// fuzz builds check it, so that a broken rule is named where it breaks rather than found as a read near address 1.
[[gnu::always_inline]] inline datum* known_value(datum* v) {
#if KAROVEL_CHECKED_BUILD
    if (!holds_reference(v)) {
        std::fputs("karovel: internal error: a ready entry's input slot holds no value\n", stderr);
        std::abort();
    }
#endif
    if (!v) __builtin_unreachable();
    return v;
}

// A value taken from a slot for a run: the slot keeps counting as filled, holding the marker instead. One thread.
// The slot is never empty here. An entry that takes its inputs this way has at least one, so it is never ready at
// its instance's start; it becomes ready when its count of fills reaches its need, and only a fill into an empty
// slot counts (one into a full slot is dropped), the count starts again at each readiness, and nothing but the run
// that readiness queues empties a slot (what can never run marks slots taken instead). A control input that is
// not counted as it arrives is the only filler of an entry that runs at most once. So every slot is full when the
// run comes, and it holds a value, taken without a test: a delivery fills a slot only with a value, and a slot that
// holds the marker is never filled, so an entry with such a slot stays below its need (what can never run is marked
// because it lacks a fill that only the output that stayed empty would have brought). The full run (run_entry) and
// the trace build do not come here.
inline datum* take_input_alone(datum** slot) {
    datum* v = *slot;
    *slot = CONSUMED_SLOT;
    return known_value(v);
}

// The call of a run under the one-thread policy, its inputs taken into params (FEW_PARAMS slots): the builtin the
// thread remembers for it, or the full way. The builtin may have ended the policy (a listener's start), so the
// delivery reads it again.
[[gnu::noinline]] int32_t run_call_alone(const entry_layout& el, int32_t worker_num, datum** s,
                                                     datum** params, unfinished_call& run, ready_queue* q) {
    instance* inst = run.counted();
    int32_t result = execute_entry_call(el, worker_num, inst, params);
    if (result != CALL_DONE) {
        run.pass_on();
        return result;
    }
    reopen_emptied_alone(s, el, params);
    deliver_inlined_alone(params, el.num_outputs, el, worker_num, inst, run, q);
    return ENTRY_RUN_DONE;
}

// run_call_alone from the loop that holds q, the cursor of the run's one queue (or of no queue): its places go back
// before the call and are read again after.
[[gnu::always_inline]] inline int32_t run_call_alone_lent(const entry_layout& el, int32_t worker_num, datum** s,
                                                          datum** params, unfinished_call& run, queue_cursor& q) {
    queue_put_back(q);
    int32_t result = with_count_out_of_line(run, [&, lone = q.queue](unfinished_call& lent) {
        return run_call_alone(el, worker_num, s, params, lent, lone);
    });
    queue_read_again(q);
    return result;
}


// The work of the Whole Number method of in-line kind `kind` (FLAG_IN_LINE_MASK) on the Whole Numbers a and b, taken
// over, as the builtin would do it: the owned result. Null, having done nothing, for any other kind.
[[gnu::always_inline]] inline datum* whole_work(uint16_t kind, instance* inst, datum* a, datum* b) {
    switch (kind) {
        case IN_LINE_WHOLE_ADD:
            return whole_plus(a, b);
        case IN_LINE_WHOLE_SUBTRACT:
            return whole_minus(a, b);
        case IN_LINE_WHOLE_LESS:
            return whole_is_less(a, b, inst->def->program);
        default:
            return nullptr;
    }
}

// whole_work counted and timed by the profile as a call of the method m would be, between the same two tick reads
// as the call's.
[[gnu::noinline]] datum* whole_work_timed(worker_def* m, instance* inst, datum* a, datum* b) {
    int64_t before = profile_ticks();
    datum* result = whole_work(m->flags & FLAG_IN_LINE_MASK, inst, a, b);
    if (result) add_profile_time(m, profile_ticks() - before);
    return result;
}

// A call of two inputs and one output whose entry's dispatch cache holds a Whole Number method done in line, given
// two Whole Numbers a and b (values, as take_input_alone gives them): its work without the call, a and b taken
// over, the owned result returned. Null, and a and b left to the caller, when it does not apply.
// ONE_OUTPUT: the entry is known to have one output (its run's code names the step of its one wire). PROFILED: the
// run collects the profile (profile_collected, read once for the loop that runs calls).
template <bool ONE_OUTPUT, bool PROFILED>
[[gnu::always_inline]] inline datum* whole_in_line(const entry_layout& el, instance* inst, datum* a, datum* b) {
    worker_def* m = std::atomic_ref(el.cached_method).load(std::memory_order_relaxed);
    if (!m || (!ONE_OUTPUT && el.num_outputs != 1)) return nullptr;
    if (a->company->type_id != WHOLE_NUMBER_ID || b->company->type_id != WHOLE_NUMBER_ID) return nullptr;
    if constexpr (PROFILED) return whole_work_timed(m, inst, a, b);
    return whole_work(m->flags & FLAG_IN_LINE_MASK, inst, a, b);
}

// The work of an If given a Yes No, as the builtin does it: the flag goes to output 0 when it is Yes, else to
// output 1. Returns whether it is Yes.
[[gnu::always_inline]] inline bool branch_in_line(const datum* flag) { return flag->c.integers.num_a != 0; }

// The same, counted and timed by the profile as a call of the If would be, between the same two tick reads.
[[gnu::noinline]] bool branch_in_line_timed(worker_def* branch, const datum* flag) {
    int64_t before = profile_ticks();
    bool yes = branch_in_line(flag);
    add_profile_time(branch, profile_ticks() - before);
    return yes;
}

// The end of a call that finished at once, out of line: the delivery of its outputs.
[[gnu::noinline]] int32_t end_call_alone(const entry_layout& el, int32_t worker_num, datum** s, datum** params,
                                         unfinished_call& run, ready_queue* q) {
    reopen_emptied_alone(s, el, params);
    deliver_inlined_alone(params, el.num_outputs, el, worker_num, run.counted(), run, q);
    return ENTRY_RUN_DONE;
}

// The one value that the run of op (a constant, an input or a local) gives, taken from its call state s.
template <entry_op OP, bool OWNED>
[[gnu::always_inline]] inline datum* value_of_run(const entry_layout& el, datum** s) {
    constexpr bool after_control = OP == entry_op::constant_after_control ||
                                   OP == entry_op::made_once_after_control || OP == entry_op::input_after_control;
    if constexpr (after_control) reopen_control_alone(s, el);
    if constexpr (OP == entry_op::constant || OP == entry_op::constant_after_control) {
        return OWNED ? constant_value_of_thread(el.constant) : add_ref(el.constant);
    } else if constexpr (OP == entry_op::made_once || OP == entry_op::made_once_after_control) {
        // every holder shares it, on every thread, and nobody counts it (the layout's op says it is there)
        return known_value(el.constant);
    } else if constexpr (OP == entry_op::input_once || OP == entry_op::input_after_control) {
        datum* value = s[el.value_slot];
        s[el.value_slot] = nullptr;
        return value;
    } else {
        static_assert(OP == entry_op::local);
        datum* value = take_input_alone(s);
        if (el.control_in_count) reopen_control_alone(s, el);
        return value;
    }
}

// The step kind that run_call_two delivers by when the run's code names none.
constexpr int32_t NO_STEP = -1;

// The delivery of the one value of an entry's run, by a step of kind STEP, or when that is NO_STEP by the look at
// the entry's wires.
template <bool OWNED, int32_t STEP>
[[gnu::always_inline]] inline void deliver_value_of_run(datum* value, const entry_layout& el, int32_t worker_num,
                                                        instance* inst, unfinished_call& run, queue_cursor& q) {
    if constexpr (STEP != NO_STEP) {
        deliver_one_by_step_alone<OWNED, static_cast<wire_step_kind>(STEP)>(value, el, worker_num, inst, run, q);
    } else {
        // inlined in both forms: an owned instance's delivery out of line cost a call and the saving of six
        // registers on nearly every run
        deliver_one_alone<OWNED>(value, el, worker_num, inst, run, q);
    }
}

// A call of two inputs: Whole Number work in line, whose one output holds the result (no slot reopens, and no
// builtin ran to end the policy), delivered as deliver_value_of_run does; or else the call.
template <bool OWNED, bool PROFILED, int32_t STEP>
[[gnu::always_inline]] inline int32_t run_call_two(const entry_layout& el, int32_t worker_num, datum** s,
                                                   instance* inst, unfinished_call& run, queue_cursor& q,
                                                   bool& called) {
    datum* a = take_input_alone(s);
    datum* b = take_input_alone(s + 1);
    if (el.control_in_count) reopen_control_alone(s, el);
    if (datum* value = whole_in_line<STEP != NO_STEP, PROFILED>(el, inst, a, b)) {
        deliver_value_of_run<OWNED, STEP>(value, el, worker_num, inst, run, q);
        return ENTRY_RUN_DONE;
    }
    // a builtin writes its outputs over its inputs: the slots past them start empty
    datum* params[FEW_PARAMS] = {a, b, nullptr, nullptr};
    called = true;
    return run_call_alone_lent(el, worker_num, s, params, run, q);
}

// run_entry under the one-thread policy, by the entry's op: the common kinds on a short way of their own, in plain
// loads and stores, on a params array of a few slots; the rest through run_entry. Only a call can end the policy (a
// builtin that starts a side thread), so only after a call is the policy read again for the delivery.
// q is the cursor of the run's one queue, whose places go back to the queue around every way out of line. `called`
// is set when something out of line ran (a call, the full run), which may have stopped the engine or ended the
// policy; the short ways that only move or compute a value leave it alone.
// OWNED: the same for an instance that the calling worker of several owns (engine/sharing.h), inside its window: a
// constant's value is then the thread's own copy, and what the delivery after a builtin call finds is read again;
// q is a cursor of no queue. PROFILED: the run collects the profile (profile_collected, read once for the loop that
// runs calls).
template <bool OWNED, bool PROFILED>
[[gnu::always_inline]] inline int32_t run_entry_alone(int32_t worker_num, unfinished_call& run, queue_cursor& q,
                                                      bool& called) {
    instance* inst = run.counted();
    const entry_layout& el = inst->layout->entries[static_cast<size_t>(worker_num)];
    datum** s = reinterpret_cast<datum**>(instance_states(inst) + el.offset);
    // The one output of the kinds that give one, in hand: only a call and an If need an array of params, whose
    // address a call takes, so these values stay in registers. When it goes along one wire, the run's code names
    // that wire's step too, and the case delivers it by that step.
    datum* value;
    switch (el.run_code) {
#define KAROVEL_VALUE_CASES(OP)                                                                                 \
    case run_code_of(entry_op::OP):                                                                             \
        value = value_of_run<entry_op::OP, OWNED>(el, s);                                                       \
        break;                                                                                                  \
    case run_code_of(entry_op::OP, wire_step_kind::fill):                                                       \
        deliver_one_by_step_alone<OWNED, wire_step_kind::fill>(value_of_run<entry_op::OP, OWNED>(el, s), el,    \
                                                               worker_num, inst, run, q);                       \
        return ENTRY_RUN_DONE;                                                                                  \
    case run_code_of(entry_op::OP, wire_step_kind::fill_counted):                                               \
        deliver_one_by_step_alone<OWNED, wire_step_kind::fill_counted>(value_of_run<entry_op::OP, OWNED>(el, s), \
                                                                       el, worker_num, inst, run, q);           \
        return ENTRY_RUN_DONE;                                                                                  \
    case run_code_of(entry_op::OP, wire_step_kind::control_once):                                               \
        deliver_one_by_step_alone<OWNED, wire_step_kind::control_once>(value_of_run<entry_op::OP, OWNED>(el, s), \
                                                                       el, worker_num, inst, run, q);           \
        return ENTRY_RUN_DONE;                                                                                  \
    case run_code_of(entry_op::OP, wire_step_kind::control):                                                    \
        deliver_one_by_step_alone<OWNED, wire_step_kind::control>(value_of_run<entry_op::OP, OWNED>(el, s), el, \
                                                                  worker_num, inst, run, q);                    \
        return ENTRY_RUN_DONE;                                                                                  \
    case run_code_of_steps(entry_op::OP, wire_step_kind::fill):                                                 \
        deliver_one_by_steps_alone<OWNED, wire_step_kind::fill>(value_of_run<entry_op::OP, OWNED>(el, s), el,   \
                                                                worker_num, inst, run, q);                      \
        return ENTRY_RUN_DONE;                                                                                  \
    case run_code_of_steps(entry_op::OP, wire_step_kind::fill_counted):                                         \
        deliver_one_by_steps_alone<OWNED, wire_step_kind::fill_counted>(value_of_run<entry_op::OP, OWNED>(el, s), \
                                                                        el, worker_num, inst, run, q);          \
        return ENTRY_RUN_DONE;
        KAROVEL_VALUE_CASES(constant)
        KAROVEL_VALUE_CASES(constant_after_control)
        KAROVEL_VALUE_CASES(made_once)
        KAROVEL_VALUE_CASES(made_once_after_control)
        KAROVEL_VALUE_CASES(input_once)
        KAROVEL_VALUE_CASES(input_after_control)
        KAROVEL_VALUE_CASES(local)
#undef KAROVEL_VALUE_CASES
        case run_code_of(entry_op::output):
            // its value stays in its one slot, which is never reopened, for the instance's end to gather
            if (!holds_reference(*s)) *s = CONSUMED_SLOT;
            return ENTRY_RUN_DONE;
        case run_code_of(entry_op::branch): {
            datum* flag = take_input_alone(s);
            if (el.control_in_count) reopen_control_alone(s, el);
            // A Yes No goes on by the output its value names, counted and timed by the profile as the If's call
            // would be. Anything else takes the call, which converts or reports it.
            if (flag->company->type_id == YES_NO_ID) [[likely]] {
                bool yes = PROFILED ? branch_in_line_timed(el.callee, flag) : branch_in_line(flag);
                // as after a call: output 0 left empty reopens input 0
                if (!yes) *s = nullptr;
                // no builtin ran: the policy stands
                deliver_one_of_two_alone<OWNED>(flag, yes ? 0 : 1, el, worker_num, inst, run, q);
                return ENTRY_RUN_DONE;
            }
            datum* params[FEW_PARAMS] = {flag, nullptr, nullptr, nullptr};
            called = true;
            return run_call_alone_lent(el, worker_num, s, params, run, q);
        }
        case run_code_of(entry_op::call_one): {
            datum* params[FEW_PARAMS] = {take_input_alone(s), nullptr, nullptr, nullptr};
            if (el.control_in_count) reopen_control_alone(s, el);
            called = true;
            return run_call_alone_lent(el, worker_num, s, params, run, q);
        }
        case run_code_of(entry_op::call_two):
            return run_call_two<OWNED, PROFILED, NO_STEP>(el, worker_num, s, inst, run, q, called);
        case run_code_of(entry_op::call_two, wire_step_kind::fill):
            return run_call_two<OWNED, PROFILED, static_cast<int32_t>(wire_step_kind::fill)>(el, worker_num, s, inst,
                                                                                             run, q, called);
        case run_code_of(entry_op::call_two, wire_step_kind::fill_counted):
            return run_call_two<OWNED, PROFILED, static_cast<int32_t>(wire_step_kind::fill_counted)>(
                el, worker_num, s, inst, run, q, called);
        case run_code_of(entry_op::call_two, wire_step_kind::control_once):
            return run_call_two<OWNED, PROFILED, static_cast<int32_t>(wire_step_kind::control_once)>(
                el, worker_num, s, inst, run, q, called);
        case run_code_of(entry_op::call_two, wire_step_kind::control):
            return run_call_two<OWNED, PROFILED, static_cast<int32_t>(wire_step_kind::control)>(el, worker_num, s,
                                                                                                inst, run, q, called);
        case run_code_of(entry_op::call_custom): {
            // the instance takes its inputs over, and its outputs come through its end
            datum* params[FEW_PARAMS] = {take_input_alone(s), nullptr, nullptr, nullptr};
            if (el.num_inputs == 2) params[1] = take_input_alone(s + 1);
            if (el.control_in_count) reopen_control_alone(s, el);
            if (custom_call_of_values_starts_at_once<!OWNED>(el, params)) [[likely]] {
                // the short start runs nothing that could stop the engine or end the policy
                bool in_full = false;
                start_instance(worker_num, inst, el.callee, call_done_callback, nullptr, params, q, PROFILED,
                               &in_full);
                if (in_full) called = true;
                run.pass_on();
                return CALL_GOES_ON;
            }
            called = true;
            queue_put_back(q);
            int32_t result = execute_custom_entry_call(el, worker_num, inst, params);
            queue_read_again(q);
            // a callee that is custom no longer finished at once after all. It was a builtin, which may have ended
            // the policy: the places read after the call are not written back, and end_call_alone's delivery reads
            // the policy again.
            if (result == CALL_DONE) [[unlikely]] {
                result = with_count_out_of_line(run, [&, lone = q.queue](unfinished_call& lent) {
                    return end_call_alone(el, worker_num, s, params, lent, lone);
                });
                queue_read_again(q);
                return result;
            }
            run.pass_on();
            return result;
        }
        case run_code_of(entry_op::general): {
            called = true;
            queue_put_back(q);
            int32_t result = with_count_out_of_line(run, [&](unfinished_call& lent) {
                return run_entry_in_full(worker_num, lent);
            });
            queue_read_again(q);
            return result;
        }
        default:
            // op_of gives every entry one of the codes above: no test of the range before the jump
            __builtin_unreachable();
    }
    // no builtin ran: the policy stands. The run's own count of inst goes with the first call its outputs made
    // ready, if any.
    deliver_value_of_run<OWNED, NO_STEP>(value, el, worker_num, inst, run, q);
    return ENTRY_RUN_DONE;
}

#else

// the trace build's run keeps the scopes of the full run
template <bool OWNED, bool PROFILED>
inline int32_t run_entry_alone(int32_t worker_num, unfinished_call& run, queue_cursor& q, bool& called) {
    called = true;
    queue_put_back(q);
    int32_t result = run_entry(worker_num, run);
    queue_read_again(q);
    return result;
}

#endif

}  // namespace

bool layout_keeps_every_wire() {
#if defined(KAROVEL_TRACE) && KAROVEL_TRACE
    return true;
#else
    return false;
#endif
}

void unfinished_call::end() {
    if (inst_) cleanup_check(-1, pass_on());
}

datum** call_state_at(instance* inst, int32_t index) { return state_of(inst, index); }

int32_t instance_entry_count(const instance* inst) { return inst->layout ? inst->layout->num_workers : 0; }

int32_t call_state_slots(const instance* inst, int32_t index) { return inst->layout->entries[index].num_inputs; }

datum** call_state_value(instance* inst, int32_t index) { return value_of(inst, index); }

instance* init_custom_worker(int32_t worker_num, instance* parent, worker_def* def, completion_callback callback,
                             void* callback_data, datum** params) {
    queue_cursor c = queue_cursor_or_none(queue_of_one_thread());
    instance* inst = start_instance(worker_num, parent, def, callback, callback_data, params, c, profile_collected());
    queue_put_back(c);
    return inst;
}

int32_t process_worker(int32_t worker_num, instance* inst) {
    unfinished_call run(inst);
    int32_t result = run_entry(worker_num, run);
    // the run's count belongs to the caller's loop, which ends it on ENTRY_RUN_DONE: the run only says whether it
    // kept the count
    if (result == ENTRY_RUN_DONE && !run.held()) result = ENTRY_RUN_GOES_ON;
    run.pass_on();
    return result;
}

namespace {

// run_owned_calls with the profile collected or not, which stays as it is for the run.
template <bool PROFILED>
instance* run_owned_calls_as(queue_entry* next, bool chain) {
    queue_entry e = *next;
    next->worker_num = -1;
    for (;;) {
        // the mark was read in a window that a taker may just have had closed: read again in the new one, a call of
        // an instance taken over goes back to the caller, which runs it the shared way
        if (let_a_waiting_taker_go() && !owned_by_maker(e.instance)) [[unlikely]] {
            *next = e;
            return nullptr;
        }
        // an instance that only the calling worker reaches runs by the short ways of one thread, inside its window
        unfinished_call run(e.instance);
        bool called = false;
        queue_cursor none{nullptr, nullptr, nullptr};
        int32_t result = run_entry_alone<true, PROFILED>(e.worker_num, run, none, called);
        if (result < 0) [[unlikely]] {
            run.pass_on();
            return e.instance;
        }
        // no call its outputs made ready took the run's count: it ends here, and maybe the instance with it (which a
        // builtin's call may have let another thread take over)
        if (result == ENTRY_RUN_DONE && run.held()) cleanup_check_of_run(run.pass_on());
        run.pass_on();
        if (!chain || !take_kept_call(&e.worker_num, &e.instance)) return nullptr;
        my_thread.kept_calls++;
        if (!engine_running() || !owned_by_maker(e.instance)) [[unlikely]] {
            *next = e;
            return nullptr;
        }
    }
}

// run_ready_alone with the profile collected or not, which stays as it is for the run. The ring's places are held
// by a cursor across the loop, and go back to q before anything out of line that may reach it; every way out of the
// loop leaves them in q.
template <bool PROFILED>
instance* run_ready_alone_as(ready_queue* q, queue_entry e) {
    if (!q) __builtin_unreachable();
    queue_cursor c = queue_cursor_of(q);
    do {
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
        // the fuzz target's budget of calls: spent by this loop, so that its inputs run the short ways too. A call
        // left unrun goes back into the queue by its shared way.
        queue_put_back(c);
        if (!spend_call_budget_on(e.worker_num, e.instance)) return nullptr;
#endif
        unfinished_call run(e.instance);
        bool called = false;
        int32_t result = run_entry_alone<false, PROFILED>(e.worker_num, run, c, called);
        // only a way out of line fails, and the places went back to q before it
        if (result < 0) return e.instance;
        // no call its outputs made ready took the run's count: it ends here, and maybe the instance with it
        if (result == ENTRY_RUN_DONE && run.held()) {
            instance* inst = run.pass_on();
            int32_t left = inst->in_progress.load(std::memory_order_relaxed) - 1;
            inst->in_progress.store(left, std::memory_order_relaxed);
            if (left == 0) {
                // the end of Main may stop the engine
#if defined(KAROVEL_TRACE) && KAROVEL_TRACE
                if (one_thread_policy()) queue_put_back(c);
                cleanup_custom_worker(inst);
                queue_read_again(c);
                called = true;
#else
                called = end_in_loop<PROFILED>(inst, c, called);
#endif
            }
        }
        run.pass_on();
        // only what ran out of line can have stopped the engine or ended the policy. Once the policy ended, other
        // threads reach q under its lock, and the places went back to it before the call that ended it.
        if (called && !alone_run_goes_on.load(std::memory_order_relaxed)) {
            if (one_thread_policy()) queue_put_back(c);
            return nullptr;
        }
    } while ((e = queue_take_alone(c)).worker_num >= 0);
    queue_put_back(c);
    return nullptr;
}

}  // namespace

instance* run_owned_calls(queue_entry* next, bool chain) {
    return profile_collected() ? run_owned_calls_as<true>(next, chain) : run_owned_calls_as<false>(next, chain);
}

instance* run_ready_alone(ready_queue* q, queue_entry e) {
    return profile_collected() ? run_ready_alone_as<true>(q, e) : run_ready_alone_as<false>(q, e);
}

void process_outputs(datum** outputs, int32_t worker_num, instance* inst) {
    if (!inst->layout || worker_num < 0 || worker_num >= inst->layout->num_workers) return;
    process_outputs_n(outputs, inst->layout->entries[worker_num].num_outputs, worker_num, inst);
}

void process_outputs_n(datum** outputs, int32_t count, int32_t worker_num, instance* inst) {
    share_unless_in_window(inst);
    TRACE_HOOK(trace_call_finished(inst, worker_num));
    unfinished_call none;
    deliver_outputs(outputs, count, worker_num, inst, none);
}

void cleanup_check_of_run(instance* inst) {
    // the acquire side sees every write of the entries that finished before, on whatever thread
    while (inst && add_to_count(inst->in_progress, -1, instance_alone(inst)) == 1) inst = end_instance(inst);
}

void cleanup_check(int32_t, instance* inst) {
    share_unless_in_window(inst);
    cleanup_check_of_run(inst);
}

void cleanup_custom_worker(instance* inst) {
    share_unless_in_window(inst);
    instance* parent = end_instance(inst);
    // shared with inst when inst was
    if (parent) cleanup_check_of_run(parent);
}

void call_done_callback(instance* parent, int32_t worker_num, instance* child, void*) {
    unfinished_call none;
    deliver_child_outputs(parent, worker_num, child, none);
}

void list_done_callback(instance* parent, int32_t worker_num, instance* child, void*) {
    int32_t count = std::atomic_ref(child->def->num_outputs).load(std::memory_order_acquire);
    run_params outputs(count);
    gather_outputs(child, outputs.slots, count);
    datum* list = new_list(child->def->program);
    for (int32_t o = 0; o < count; ++o) {
        datum* params[2] = {list, outputs.slots[o]};
        list_append(params, nullptr);
        list = params[0];
    }
    if (parent) {
        process_outputs_n(&list, 1, worker_num, parent);
    } else {
        release_ref(list);
    }
}

#if defined(KAROVEL_TRACE) && KAROVEL_TRACE

namespace {

// The wires into each entry's inputs: per entry, per input, the entries that feed it.
std::vector<std::vector<std::vector<int32_t>>> feeders_of(const body_layout* layout) {
    std::vector<std::vector<std::vector<int32_t>>> feeders(static_cast<size_t>(layout->num_workers));
    for (int32_t k = 0; k < layout->num_workers; ++k) feeders[k].resize(layout->entries[k].num_inputs);
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        const entry_layout& el = layout->entries[k];
        for (int32_t i = el.first_wire; i < el.end_wire; ++i) {
            const layout_wire& w = layout->wires[i];
            if (w.input >= 0) feeders[w.to][w.input].push_back(k);
        }
    }
    return feeders;
}

// An entry waits for good when it lacks an input that nothing is wired to, or that only entries which wait for good
// feed, or when it holds some of its inputs and lacks others. An entry that lacks only its control input is in a
// block that was not taken: that is no waiting.
std::vector<waiting_entry> find_waiting_entries(instance* inst) {
    const body_layout* layout = inst->layout;
    auto feeders = feeders_of(layout);
    auto n = static_cast<size_t>(layout->num_workers);
    std::vector<bool> waits(n, false);
    auto slot_value = [&](int32_t k, int32_t i) {
        return std::atomic_ref(state_of(inst, k)[i]).load(std::memory_order_relaxed);
    };
    auto slot_empty = [&](int32_t k, int32_t i) { return slot_value(k, i) == nullptr; };
    auto slot_holds = [&](int32_t k, int32_t i) { return holds_reference(slot_value(k, i)); };
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t k = 0; k < layout->num_workers; ++k) {
            if (waits[k]) continue;
            const entry_layout& el = layout->entries[k];
            bool lacks = false, holds = false, stuck_input = false;
            for (int32_t i = 0; i < el.num_inputs; ++i) {
                if (slot_holds(k, i)) holds = true;
                if (!slot_empty(k, i)) continue;
                lacks = true;
                const std::vector<int32_t>& from = feeders[k][i];
                bool all_wait = !from.empty();
                for (int32_t f : from) all_wait = all_wait && waits[f];
                if (from.empty() || all_wait) stuck_input = true;
            }
            if (lacks && (holds || stuck_input)) {
                waits[k] = true;
                changed = true;
            }
        }
    }
    std::vector<waiting_entry> found;
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        if (!waits[k]) continue;
        waiting_entry w{k, {}};
        for (int32_t i = 0; i < layout->entries[k].num_inputs; ++i) {
            if (!slot_empty(k, i)) continue;
            std::string text = "input " + std::to_string(i);
            const std::vector<int32_t>& from = feeders[k][i];
            if (from.empty()) {
                text += " (nothing is wired to it)";
            } else {
                text += " (from";
                for (size_t f = 0; f < from.size(); ++f) {
                    text += std::string(f ? ", " : " ") + layout->names[static_cast<size_t>(from[f])];
                }
                text += ")";
            }
            w.lacks.push_back(text);
        }
        found.push_back(std::move(w));
    }
    return found;
}

}  // namespace

void trace_report_waiting_of(instance* inst) { trace_waiting_entries(inst, find_waiting_entries(inst)); }

#endif

