#pragma once
// The arguments of the current execute_def call, which a builtin receives as its second argument.
#include <cstdint>

#include "engine/instance.h"
#include "model/worker_def.h"

struct program;

struct exec_context {
    int32_t worker_num;        // the calling entry in the calling instance's body
    struct instance* instance; // the calling instance (a host instance for listener and window calls)
    datum** params;            // inputs on entry, outputs on return
    completion_callback callback;  // for a custom worker started by this call
    void* callback_data;
};

// The program a builtin makes its datums in.
inline program* context_program(const exec_context* ctx) { return ctx->instance->def->program; }
