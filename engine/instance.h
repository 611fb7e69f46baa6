#pragma once
// The run-time state of one activation of a custom worker's body.
#include <atomic>
#include <cstdint>

#include "runtime/spin_lock.h"

struct datum;
struct worker_def;
struct instance;
struct transaction;
struct call_state;

// Called when a child instance ends: callback(parent, worker_num, child, callback_data).
using completion_callback = void (*)(instance* parent, int32_t worker_num, instance* child, void* data);

struct instance {
    worker_def* def;          // the custom worker being run
    call_state* workerlist;   // one call state per body entry, in the same allocation; null for a host instance
    int32_t num_workers;      // call states (the body's num_workers when the instance was made)
    completion_callback callback;
    void* callback_data;
    instance* parent;         // the instance whose body holds the call that created this one
    int32_t worker_num;       // that call's entry index in the parent's body; -1 at top level
    std::atomic<int32_t> in_queue;     // entries waiting in a ready queue
    std::atomic<int32_t> in_progress;  // entries taken by a thread and not yet finished
    struct transaction* transaction;   // global-store transaction, or null
    int64_t start_ticks;               // console build: performance counter at creation
    spin_lock lock;
};

// Creates an instance of the custom worker def and queues its ready entries. params (at least def's num_inputs
// long, or null) are taken over. Returns null when a global store that def uses has no value.
instance* init_custom_worker(int32_t worker_num, instance* parent, worker_def* def, completion_callback callback,
                             void* callback_data, datum** params);
// Delivers the outputs of entry worker_num along the body's wires and releases the caller's references to them.
void process_outputs(datum** outputs, int32_t worker_num, instance* inst);
// One entry of the instance is done; the last one ends the instance.
void cleanup_check(int32_t worker_num, instance* inst);
// Completion callbacks: outputs to the parent's consumers, or packed into one List (Do@Worker).
void call_done_callback(instance* parent, int32_t worker_num, instance* child, void* data);
void list_done_callback(instance* parent, int32_t worker_num, instance* child, void* data);
