#pragma once
// The general builtin workers and the Global Store datum that Init Store makes.
#include <cstdint>

struct datum;
struct datum_ops;
struct exec_context;

// Payload of a Global Store datum. Both references are owned by the store: releasing the last reference to the
// store releases them, and a copy takes them again. A commit that replaces `variables` releases the old one.
struct global_store_payload {
    datum* name;       // String
    datum* variables;  // Dictionary of variable name -> value
};

extern const datum_ops global_store_datum_ops;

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
