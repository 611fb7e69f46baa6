#pragma once
// Running one worker definition on an array of inputs: magic-method dispatch, conversions, builtin calls and
// custom-worker instances.
#include <atomic>
#include <cstdint>

#include "engine/body_layout.h"
#include "engine/instance.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "values/company.h"

struct datum;
struct entry_layout;
struct worker_def;

// What a call through execute_def came to. A builtin may also return a code of its own.
constexpr int32_t CALL_DONE = 0;           // a builtin finished; its outputs are in params
constexpr int32_t CALL_GOES_ON = 1;        // a custom worker's instance was started, or the builtin finishes later
constexpr int32_t CALL_NO_INPUT = -1;      // fatal: no first input to dispatch on, or the builtin is missing
constexpr int32_t CALL_NO_METHOD = -2;     // fatal: the company of input 0 has no such method
constexpr int32_t CALL_NO_CONVERSION = -3;  // fatal: an input has no conversion to the company required

// params holds the inputs on entry and the outputs on return. Returns one of the codes above or a builtin's own.
// params must hold as many slots as the larger of def's input and output counts; a magic method that resolves to a
// method with more is run on a larger array of its own.
int32_t execute_def(worker_def* def, int32_t worker_num, instance* inst, datum** params, completion_callback callback,
                    void* callback_data);
// The same for a params array of `capacity` slots. *ran, when given, is set to the definition that was run once a
// magic method is resolved (its output count may be larger than def's).
int32_t execute_def_sized(worker_def* def, int32_t worker_num, instance* inst, datum** params, int32_t capacity,
                          completion_callback callback, void* callback_data, worker_def** ran = nullptr);

// The run of an ENTRY_CALL entry e (entry worker_num in the layout of inst's body) on a params array of e's
// capacity: its callee, with e's own dispatch cache, and call_done_callback for a custom worker.
int32_t execute_entry_call(const entry_layout& e, int32_t worker_num, instance* inst, datum** params);
// The same for an entry that calls a custom worker by name, which no thread remembers as a builtin: its instance
// starts at once when the inputs fit.
int32_t execute_custom_entry_call(const entry_layout& e, int32_t worker_num, instance* inst, datum** params);

// Whether inputs `from` .. inputs - 1 in params already have the company def requires (or def takes any there);
// inputs is def's count of inputs as the caller read it. In line at each use: the call of a builtin is short enough
// that a call here would be a fair part of it.
[[gnu::always_inline]] inline bool inputs_fit(const worker_def* def, int32_t inputs, datum* const* params,
                                              int32_t from = 0) {
    const uint16_t* types = std::atomic_ref(def->input_types).load(std::memory_order_acquire);
    if (!types) return true;
    for (int32_t i = from; i < inputs; ++i) {
        if (types[i] != 0 && params[i] && params[i]->company->type_id != types[i]) return false;
    }
    return true;
}

// Whether the call of entry e (a custom worker called by name) may start its instance at once on e's params array
// by what its callee is: still a custom worker that is not resolved by company, and reading and writing no slot past
// the array (a worker changed at run time may have gained inputs or outputs). *inputs is the callee's count of them.
// ALONE: under the one-thread policy, where a change of a worker is made on this very thread, so its counts and types
// are read relaxed: an acquire would make the compiler read the entry's fields again after each.
template <bool ALONE = false>
[[gnu::always_inline]] inline bool custom_callee_fits(const entry_layout& e, uint16_t* inputs) {
    constexpr std::memory_order order = ALONE ? std::memory_order_relaxed : std::memory_order_acquire;
    const worker_def* def = e.callee;
    if ((def->type & TYPE_CUSTOM) == 0 || (def->type & TYPE_MASK) == TYPE_MAGIC) return false;
    *inputs = std::atomic_ref(def->num_inputs).load(order);
    uint16_t outputs = std::atomic_ref(def->num_outputs).load(order);
    return *inputs <= e.capacity && outputs <= e.capacity;
}

// Whether the call of entry e (a custom worker called by name) starts its instance at once on e's params array: its
// callee fits and takes every input as it is. Otherwise execute_custom_entry_call takes the full way. In line where
// the run of an entry starts the instance itself.
[[gnu::always_inline]] inline bool custom_call_starts_at_once(const entry_layout& e, datum* const* params) {
    uint16_t inputs;
    return custom_callee_fits(e, &inputs) && inputs_fit(e.callee, inputs, params);
}

// custom_call_starts_at_once for the run of entry e on one thread, whose params array holds a value in each of its
// first e.num_inputs slots (one or two) and nothing after them: an empty slot fits any company, so only those are
// tested, each on its own rather than in a loop. ALONE: under the one-thread policy (custom_callee_fits).
template <bool ALONE = false>
[[gnu::always_inline]] inline bool custom_call_of_values_starts_at_once(const entry_layout& e,
                                                                        datum* const* params) {
    uint16_t inputs;
    if (!custom_callee_fits<ALONE>(e, &inputs)) return false;
    const uint16_t* types = std::atomic_ref(e.callee->input_types)
                                .load(ALONE ? std::memory_order_relaxed : std::memory_order_acquire);
    if (!types || inputs == 0) return true;
    if (types[0] != 0 && params[0]->company->type_id != types[0]) return false;
    if (e.num_inputs < 2 || inputs < 2) return true;
    return types[1] == 0 || params[1]->company->type_id == types[1];
}

// Slots a call of def may need: the larger of its counts, and for a magic method the larger of the counts of
// every method it can resolve to.
int32_t params_needed(worker_def* def);
