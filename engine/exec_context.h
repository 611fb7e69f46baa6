#pragma once
// The arguments of the current execute_def call, which a builtin receives as its second argument, and what a
// builtin may ask the engine about the call.
#include <cstdint>

struct datum;
struct instance;
struct program;

// Called when a child instance ends: callback(parent, worker_num, child, callback_data).
using completion_callback = void (*)(instance* parent, int32_t worker_num, instance* child, void* data);

struct exec_context {
    int32_t worker_num;        // the calling entry in the calling instance's body
    struct instance* instance; // the calling instance (a host instance for listener and window calls)
    datum** params;            // inputs on entry, outputs on return
    completion_callback callback;  // for a custom worker started by this call
    void* callback_data;
};

// The program a builtin makes its datums in. Borrows ctx.
program* context_program(const exec_context* ctx);
// The name of the definition that the calling entry calls, when the call came straight from a body; null for
// other calls (a conversion, a host call). Borrows ctx; the name lives as long as the program.
const char* calling_entry_name(const exec_context* ctx);
