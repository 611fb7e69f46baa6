#pragma once
// Worker and Program values. A Worker refers to a worker definition and carries up to 32 input values bound in
// advance; Do@Worker calls it with the rest of its inputs taken from a List. Listener and window threads call
// workers through the same functions, with a host instance (engine/host_instance.h) as the caller.
#include <cstdint>

struct datum;
struct program;
struct instance;
struct worker_def;
struct exec_context;
struct datum_ops;

constexpr int32_t WORKER_BOUND_INPUTS = 32;

// Payload of a Worker datum. The definition is not owned (definitions live as long as the process); each bound
// input is one owned reference or empty. A copy of the Worker takes each bound input again, and the last release of
// a Worker releases them.
struct worker_value {
    worker_def* def;  // null: the name it was made from named no worker
    datum* bound[WORKER_BOUND_INPUTS];
};

extern const datum_ops worker_datum_ops;

// A new Worker of def (null for none) with no bound inputs, made in prog. Returns an owned reference.
datum* make_worker_value(worker_def* def, program* prog);
// Borrows w: its payload, or null when w is not a Worker.
worker_value* worker_value_of(datum* w);

// The function of Do@Worker: params[0] the Worker, params[1] the List of unbound inputs (both taken over). Returns
// 0 with the List of the outputs in params[0] (a builtin), 1 when a custom worker was started (its List goes to
// ctx's instance as output 0 of ctx's worker_num when it ends), or a negative fatal code.
int32_t worker_do(datum** params, exec_context* ctx);

// Calls a Worker from outside a body, as a click or connection handler: Do@Worker with host (a host instance) as
// the caller and worker_num as the calling entry. Takes over worker and inputs (a List). Raises the host's hold
// first. The outputs are dropped: a builtin's List at once, a custom worker's when it ends. Returns worker_do's
// code.
int32_t call_worker_from_host(datum* worker, datum* inputs, instance* host, int32_t worker_num);

// The function of <String@Worker: params[0] a String naming a worker (taken over), replaced by a Worker.
int32_t worker_from_string(datum** params, exec_context* ctx);
