#pragma once
// The general builtin workers. The Global Store datum that Init Store makes is the engine's (engine/stores.h).
#include <cstdint>

struct datum;
struct exec_context;

// The builtin functions, for callers and tests that reach them directly.
int32_t builtin_print(datum** params, exec_context* ctx);
int32_t builtin_random(datum** params, exec_context* ctx);
int32_t builtin_build(datum** params, exec_context* ctx);
int32_t builtin_end(datum** params, exec_context* ctx);
int32_t builtin_get_input(datum** params, exec_context* ctx);
int32_t builtin_if(datum** params, exec_context* ctx);
int32_t builtin_type_of(datum** params, exec_context* ctx);
int32_t builtin_init_store(datum** params, exec_context* ctx);
int32_t builtin_wait_forever(datum** params, exec_context* ctx);
