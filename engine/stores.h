#pragma once
// Global stores and the transactions through which worker instances see them.
#include <cstdint>

#include "runtime/spin_lock.h"

struct datum;
struct instance;
struct program;

// Store name -> Global Store datum; guarded by global_store_lock with the variables of every store.
extern datum* store_registry;
extern spin_lock global_store_lock;

// At engine start: a new empty registry in prog.
void init_store_registry(program* prog);

// For an instance whose def has num_uses > 0: builds inst->transaction. Returns false (after printing the
// missing-store message) when a store is not initialized.
bool build_transaction(instance* inst);
// Keeps the instance's input references for a retry (transactional workers), or releases them.
void keep_saved_inputs(instance* inst, datum** params, int32_t count);
// Ends the transaction when the instance ends: commits, or starts the retry instance. Returns true when retried
// (the ending instance then skips its callback and does not tell its parent). Frees the record.
bool finish_transaction(instance* inst);

// ENTRY_GET_GLOBAL entry worker_num of inst: on 0, *value is the owned value to deliver. Negative: fatal,
// already reported and the engine stopped.
int32_t read_global(instance* inst, int32_t worker_num, datum** value);
// ENTRY_SET_GLOBAL: takes over value. Negative: fatal.
int32_t write_global(instance* inst, int32_t worker_num, datum* value);
