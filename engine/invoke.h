#pragma once
// Running one worker definition on an array of inputs: magic-method dispatch, conversions, builtin calls and
// custom-worker instances.
#include <cstdint>

#include "engine/instance.h"

struct datum;
struct worker_def;
struct worker_entry;

// params holds the inputs on entry and the outputs on return. Returns 0 (a builtin finished; outputs in params),
// 1 (a custom worker instance was started, or a builtin finishes later), a builtin's own code, or -1/-2/-3 for
// the three fatal dispatch and conversion errors. params must hold as many slots as the larger of def's input and
// output counts; a magic method that resolves to a method with more is run on a larger array of its own.
int32_t execute_def(worker_def* def, int32_t worker_num, instance* inst, datum** params, completion_callback callback,
                    void* callback_data);
// The same for a params array of `capacity` slots. *ran, when given, is set to the definition that was run once a
// magic method is resolved (its output count may be larger than def's).
int32_t execute_def_sized(worker_def* def, int32_t worker_num, instance* inst, datum** params, int32_t capacity,
                          completion_callback callback, void* callback_data, worker_def** ran = nullptr);

// The run of an ENTRY_CALL entry e (entry worker_num of inst's body) on a params array of `capacity` slots: its
// callee, with e's own dispatch cache, and call_done_callback for a custom worker.
int32_t execute_entry_call(worker_entry* e, int32_t worker_num, instance* inst, datum** params, int32_t capacity);

// Slots a call of def may need: the larger of its counts, and for a magic method the larger of the counts of
// every method it can resolve to.
int32_t params_needed(worker_def* def);
