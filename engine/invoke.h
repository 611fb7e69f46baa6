#pragma once
// Running one worker definition on an array of inputs: magic-method dispatch, conversions, builtin calls and
// custom-worker instances.
#include <cstdint>

#include "engine/instance.h"

struct datum;
struct worker_def;

// params holds the inputs on entry and the outputs on return. Returns 0 (a builtin finished; outputs in params),
// 1 (a custom worker instance was started, or a builtin finishes later), a builtin's own code, or -1/-2/-3 for
// the three fatal dispatch and conversion errors.
int32_t execute_def(worker_def* def, int32_t worker_num, instance* inst, datum** params, completion_callback callback,
                    void* callback_data);
