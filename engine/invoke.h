#pragma once
// Running one worker definition on an array of inputs: magic-method dispatch, conversions, builtin calls and
// custom-worker instances.
#include <cstdint>

#include "engine/instance.h"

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

// Slots a call of def may need: the larger of its counts, and for a magic method the larger of the counts of
// every method it can resolve to.
int32_t params_needed(worker_def* def);
