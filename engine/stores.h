#pragma once
// Global stores and the transactions through which worker instances see them.
#include <cstdint>

#include "engine/instance.h"
#include "runtime/spin_lock.h"

struct datum;
struct datum_ops;
struct program;

// Payload of a Global Store datum. Both references are owned by the store: releasing the last reference to the
// store releases them, and a copy takes them again. A commit that replaces `variables` releases the old one.
struct global_store_payload {
    datum* name;       // String
    datum* variables;  // Dictionary of variable name -> value
};

// The payload hooks of the Global Store company.
extern const datum_ops global_store_datum_ops;

// Store name -> Global Store datum; guarded by global_store_lock with the variables of every store.
extern datum* store_registry;
extern spin_lock global_store_lock;

// Init Store: puts store (a Global Store datum) in the registry under name, in place of any store of that name
// before. Takes over name and store.
void register_store(datum* name, datum* store, program* prog);

// At engine start, after the datum pool is reset: a new empty registry in prog (the one of an earlier run is
// dropped with the rest of that run's datums).
void init_store_registry(program* prog);
// Once no thread of a run is left: releases the registry and the stores in it while the program their values
// were made in still exists, so that a process that runs many programs does not keep every run's stores.
void release_store_registry();

// Failed attempts after which the next attempt of a transaction that its caller retries itself
// (build_transaction_attempt) runs privileged, when it may take the privilege at once: while it runs, no other
// transaction may commit to its stores, so it cannot fail again. The engine's own retries (finish_transaction)
// always run privileged, or wait in line for their turn.
constexpr int32_t PRIVILEGE_AFTER_RETRIES = 16;

struct retry_ticket;

// One store of a transaction, in the order of the worker's uses list.
struct transaction_entry {
    global_store_payload* store;  // the Global Store's payload
    datum* store_datum;           // holds the Global Store, so a new Init Store of its name cannot free the payload
    datum* snapshot;              // the store's variables when the transaction began; holds its own reference, so
                                  // no later Dictionary can take its address while the identity test needs it
    datum* working;               // the instance's own view of the variables (owned)
    spin_lock lock;               // guards working
    transaction_entry* joined;    // the entry of an enclosing writer's transaction whose view this one reads and
                                  // writes instead of its own (the four fields above stay null), or null
};

// A store that calls inside a writing worker use and its own uses list lacks: it joins that worker's
// transaction, to be committed with it.
struct added_entry {
    transaction_entry entry;
    added_entry* next;
};

struct transaction {
    int32_t count;                             // stores: the worker's num_uses
    datum** saved_inputs;                      // the inputs kept for a retry (transactional workers only), one
                                               // heap slot per input of the worker, or null
    int32_t num_saved;                         // slots of saved_inputs
    int32_t attempt;                           // failed attempts of this call before this one
    bool privileged;                           // no other transaction commits to these stores until this one ends
    retry_ticket* ticket;                      // the privilege this transaction runs under, or null
    instance* owner;                           // the instance whose own transaction this is
    transaction* outermost;                    // the writing transaction that commits what this one writes:
                                               // itself, an enclosing writer's, or null for a reader outside any
    added_entry* added;                        // stores that calls inside this worker joined to it (guarded by
                                               // global_store_lock while it runs); only on an outermost one
    transaction_entry entries[];               // count entries
};

// inst's own global-store transaction, or null (see instance::transaction_link).
inline transaction* own_transaction(const instance* inst) {
    transaction* link = inst->transaction_link;
    return link && link->owner == inst ? link : nullptr;
}

// The writing transaction that a transaction built for a call made by parent joins: the outermost one of parent's
// own transaction, or the one parent's own call joined. Null when no writer encloses the call: every call outside
// transactions finds that in two loads.
inline transaction* enclosing_writer(const instance* parent) {
    if (!parent) return nullptr;
    transaction* link = parent->transaction_link;
    return link && link->owner == parent ? link->outermost : link;
}

// build_transaction for the given count of failed attempts before this one (build_transaction passes the count of
// the retry it is building, else 0).
bool build_transaction_attempt(instance* inst, int32_t attempt);
// Ends the views of inst's transaction. A transactional worker's views are committed when no other commit changed
// its stores since it began (true), else the stores stay as they are (false); a reading worker's are dropped (true).
// Releases the snapshots and working views and clears the privilege; the saved inputs and the record stay.
// finish_transaction uses it; tests drive it directly.
bool commit_transaction(instance* inst);
// Frees a transaction record whose views commit_transaction has dropped, with its saved-input slots; the saved
// references themselves are not released.
void free_transaction(transaction* t);


// For an instance whose def has num_uses > 0: builds its own transaction. Inside a writing worker's call (see
// instance::transaction_link) the transaction joins that worker's: a store both use is read and written in the
// outer view, and a writing inner worker adds the stores the outer one lacks to it, so everything commits, or is
// run again, once, with the outermost writer. Returns false when a store is not
// initialized, after the missing-store message, with the engine stopped (fatal-error convention).
bool build_transaction(instance* inst);
// Keeps the instance's input references for a retry (transactional workers), or releases them.
void keep_saved_inputs(instance* inst, datum** params, int32_t count);
// Ends the transaction when the instance ends: commits, or retries. A retry runs privileged when no privileged
// transaction shares a store with it and no earlier retry waits for one of its stores; otherwise it waits in line,
// and is started when the privileged ones in its way have ended. So a failed call does not fail again (unless calls
// inside it joined stores it held no privilege for: then it waits its turn for all of them), and failed calls never
// spin against each other. A transaction that joined an enclosing writer's in every store never fails. Returns true
// when retried or waiting (the ending instance then skips its callback and does not tell its parent). Frees the
// record.
bool finish_transaction(instance* inst);
// Retries waiting for their turn, and privileged transactions running or being started (for tests).
int32_t waiting_retries();
int32_t privileged_transactions();

// ENTRY_GET_GLOBAL entry worker_num of inst: on 0, *value is the owned value to deliver. Negative: fatal,
// already reported and the engine stopped.
int32_t read_global(instance* inst, int32_t worker_num, datum** value);
// ENTRY_SET_GLOBAL: takes over value. Negative: fatal.
int32_t write_global(instance* inst, int32_t worker_num, datum* value);
