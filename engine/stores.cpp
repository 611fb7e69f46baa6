// Global stores: the registry, and the transactions through which instances read and write the stores' variables.
// An instance works on its own view of each store; a writing worker's views replace the stores' variables when it
// ends, unless another commit came first, in which case the whole worker runs again on the same inputs.
#include "engine/stores.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/instance.h"
#include "engine/trace_hook.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/progress.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/dictionary.h"
#include "values/string.h"

datum* store_registry = nullptr;
spin_lock global_store_lock{};

namespace {

void release_store_contents(datum* store) {
    if (store->union_type != UNION_GENERIC) return;
    auto* payload = static_cast<global_store_payload*>(store->c.generic.data);
    if (!payload) return;
    release_ref(payload->name);
    release_ref(payload->variables);
}

void retain_store_contents(datum* copy) {
    if (copy->union_type != UNION_GENERIC) return;
    auto* payload = static_cast<global_store_payload*>(copy->c.generic.data);
    if (!payload) return;
    add_ref(payload->name);
    add_ref(payload->variables);
}

}  // namespace

// A failed call on its way to its next attempt: while it waits, what it takes to make the call again; from its
// start until its privileged transaction ends, the stores it holds.
struct retry_ticket {
    int32_t worker_num;
    instance* parent;
    worker_def* def;
    completion_callback callback;
    void* callback_data;
    std::vector<datum*> inputs;                 // owned while the ticket waits; they move to the retry instance
    int32_t attempt;                            // failed attempts before the retry
    std::vector<global_store_payload*> stores;  // the stores it holds: compared by address, never read
    transaction* running;                       // its privileged transaction, null while waiting or being started
};

namespace {

// Both guarded by global_store_lock. A ticket is in one of them from the failed commit that made it until its
// privileged transaction ends. Holders share no store with each other; a waiting ticket shares one with a holder or
// with a ticket before it in line.
std::vector<retry_ticket*> privilege_holders;
std::deque<retry_ticket*> retry_line;

// How far into the line a freed privilege looks for tickets to start: tickets further on wait for the next one.
constexpr int32_t LINE_LOOKS = 64;

// The failed attempts of the retry that finish_transaction is creating on this thread, and the ticket it runs
// under: init_custom_worker builds the new instance's transaction on the calling thread, before any of its entries
// can run.
thread_local int32_t retry_attempt = 0;
thread_local retry_ticket* starting_ticket = nullptr;

bool is_transactional(const worker_def* def) { return (def->flags & FLAG_WRITES_GLOBAL) != 0; }

program* program_of(const instance* inst) { return inst->def->program; }

const worker_entry& entry_of(const instance* inst, int32_t worker_num) {
    return inst->def->implementation.body->worker_list[worker_num];
}

// A new String key of the text. Owned reference.
datum* key_of(const char* text, program* prog) { return make_string(text, -1, prog); }

// The Global Store registered under the name (taken over), or null. Owned reference. Caller holds
// global_store_lock.
datum* find_store_locked(datum* name) {
    if (!store_registry) {
        release_ref(name);
        return nullptr;
    }
    datum* params[2] = {add_ref(store_registry), name};
    kvl_dict_index(params, nullptr);
    return params[0];
}

// The entry whose view e stands for: its own, or the one of an enclosing writer that it joined.
transaction_entry& view_entry(transaction_entry& e) { return e.joined ? *e.joined : e; }

// Calls fn(transaction_entry&) for each store that t itself commits and holds privileges for: its entries that
// joined no enclosing writer, then the entries that calls inside it added.
template <class Fn>
void for_each_own_entry(const transaction* t, Fn&& fn) {
    auto* self = const_cast<transaction*>(t);
    for (int32_t i = 0; i < self->count; ++i) {
        if (!self->entries[i].joined) fn(self->entries[i]);
    }
    for (added_entry* a = self->added; a; a = a->next) fn(a->entry);
}

using store_list = std::vector<global_store_payload*>;

bool holds_store(const store_list& stores, const global_store_payload* store) {
    for (const global_store_payload* s : stores) {
        if (s == store) return true;
    }
    return false;
}

bool shares_a_store(const store_list& a, const store_list& b) {
    for (const global_store_payload* s : a) {
        if (holds_store(b, s)) return true;
    }
    return false;
}

store_list stores_of(const transaction* t) {
    store_list stores;
    for_each_own_entry(t, [&](transaction_entry& e) { stores.push_back(e.store); });
    return stores;
}

bool shares_a_store(const store_list& a, const transaction* t) {
    bool shares = false;
    for_each_own_entry(t, [&](transaction_entry& e) { shares = shares || holds_store(a, e.store); });
    return shares;
}

bool holds_every_store(const store_list& held, const store_list& wanted) {
    for (const global_store_payload* s : wanted) {
        if (!holds_store(held, s)) return false;
    }
    return true;
}

// Caller holds global_store_lock. Whether t may commit: no store changed since its snapshots, and no privilege of
// another call holds one of its stores. The calls inside a privileged worker never commit on their own: their
// stores joined its transaction.
bool may_commit_locked(const transaction* t) {
    bool unchanged = true;
    for_each_own_entry(t, [&](transaction_entry& e) { unchanged = unchanged && e.snapshot == e.store->variables; });
    if (!unchanged) return false;
    for (const retry_ticket* h : privilege_holders) {
        if (h != t->ticket && shares_a_store(h->stores, t)) return false;
    }
    return true;
}

// Caller holds global_store_lock. Whether a privilege of these stores may be taken now: no holder has one of them
// and no ticket waits for one (it would be overtaken).
bool may_hold_locked(const store_list& stores) {
    for (const retry_ticket* h : privilege_holders) {
        if (shares_a_store(h->stores, stores)) return false;
    }
    for (const retry_ticket* w : retry_line) {
        if (shares_a_store(w->stores, stores)) return false;
    }
    return true;
}

// Caller holds global_store_lock. Drops the ticket's privilege; the waiting tickets whose stores it frees, in line
// order, take theirs and go to `admitted`, to be started once the lock is released.
void release_privilege_locked(retry_ticket* ticket, std::vector<retry_ticket*>& admitted) {
    std::erase(privilege_holders, ticket);
    if (retry_line.empty()) return;
    store_list taken;
    for (const retry_ticket* h : privilege_holders) taken.insert(taken.end(), h->stores.begin(), h->stores.end());
    int32_t looks = 0;
    for (auto it = retry_line.begin(); it != retry_line.end() && looks < LINE_LOOKS; ++looks) {
        retry_ticket* w = *it;
        bool free_now = !shares_a_store(w->stores, taken);
        // a ticket that stays keeps its stores from the tickets behind it
        taken.insert(taken.end(), w->stores.begin(), w->stores.end());
        if (!free_now) {
            ++it;
            continue;
        }
        privilege_holders.push_back(w);
        admitted.push_back(w);
        it = retry_line.erase(it);
    }
}

// Makes the call of a ticket that holds its privilege again; its transaction takes the ticket over. When no
// transaction took it (the instance could not be made, or its worker no longer uses a store), the privilege is
// dropped here.
void start_retry(retry_ticket* ticket);

void start_retries(const std::vector<retry_ticket*>& admitted) {
    for (retry_ticket* ticket : admitted) start_retry(ticket);
}

void start_retry(retry_ticket* ticket) {
    // the instance may end on another thread, and free the ticket, before init_custom_worker returns
    std::vector<datum*> inputs = std::move(ticket->inputs);
    int32_t worker_num = ticket->worker_num;
    instance* parent = ticket->parent;
    worker_def* def = ticket->def;
    completion_callback callback = ticket->callback;
    void* callback_data = ticket->callback_data;
    // a body rebuilt at run time may have gained or lost inputs since the call was saved: the new ones are empty
    size_t wanted = std::atomic_ref(def->num_inputs).load(std::memory_order_acquire);
    for (size_t i = wanted; i < inputs.size(); ++i) release_ref(inputs[i]);
    inputs.resize(wanted, nullptr);
    retry_attempt = ticket->attempt;
    starting_ticket = ticket;
    init_custom_worker(worker_num, parent, def, callback, callback_data, inputs.empty() ? nullptr : inputs.data());
    retry_attempt = 0;
    if (!starting_ticket) return;
    starting_ticket = nullptr;
    std::vector<retry_ticket*> admitted;
    {
        std::lock_guard<spin_lock> guard(global_store_lock);
        release_privilege_locked(ticket, admitted);
    }
    delete ticket;
    start_retries(admitted);
}

// Caller holds global_store_lock. Each store's variables become the entry's working view (the reference moves).
void commit_locked(transaction* t) {
    for_each_own_entry(t, [](transaction_entry& e) {
        release_ref(e.store->variables);
        e.store->variables = e.working;
        e.working = nullptr;
    });
}

void release_entry(transaction_entry& e) {
    release_ref(e.working);
    release_ref(e.snapshot);
    release_ref(e.store_datum);
    e.working = e.snapshot = e.store_datum = nullptr;
}

// Releases what the entries still hold; the added entries' records stay until the transaction is freed. Must not
// run under global_store_lock: a released view may free many values.
void release_views(transaction* t) {
    for (int32_t i = 0; i < t->count; ++i) release_entry(t->entries[i]);
    for (added_entry* a = t->added; a; a = a->next) release_entry(a->entry);
}

// Owned reference to the view that the entry stands for, taken under that view's lock.
datum* working_view(transaction_entry& e) {
    transaction_entry& v = view_entry(e);
    std::lock_guard<spin_lock> guard(v.lock);
    return add_ref(v.working);
}

// Takes over key. The variable's value in the entry's view (owned), or null.
datum* lookup_in(transaction_entry& e, datum* key) {
    datum* params[2] = {working_view(e), key};
    kvl_dict_index(params, nullptr);
    return params[0];
}

int32_t entry_store(const worker_entry& e) {
    return std::atomic_ref<const int32_t>(e.value_index.store).load(std::memory_order_relaxed);
}

// «::name» found its store: later reads through the same entry, in any instance, go straight there.
void cache_entry_store(const worker_entry& e, int32_t store) {
    auto& slot = const_cast<int32_t&>(e.value_index.store);
    std::atomic_ref<int32_t>(slot).store(store, std::memory_order_relaxed);
}

// The value of the variable named by a «::name» entry: the first store of the transaction that holds it.
int32_t read_any_store(instance* inst, const worker_entry& e, const char* variable, datum** value) {
    transaction* t = own_transaction(inst);
    int32_t count = t ? t->count : 0;
    datum* key = key_of(variable, program_of(inst));
    for (int32_t j = 0; j < count; ++j) {
        datum* found = lookup_in(t->entries[j], add_ref(key));
        if (found) {
            cache_entry_store(e, j);
            release_ref(key);
            *value = found;
            return 0;
        }
    }
    release_ref(key);
    return fatal_error_printed(-1, "Error: Variable %s not found in any global stores used by worker %s\n", variable,
                               inst->def->name);
}

}  // namespace

const datum_ops global_store_datum_ops = {nullptr, release_store_contents, retain_store_contents, false};

void register_store(datum* name, datum* store, program* prog) {
    std::lock_guard<spin_lock> guard(global_store_lock);
    if (!store_registry) store_registry = new_dictionary(prog);
    datum* set_params[3] = {store_registry, name, store};
    kvl_dict_set(set_params, nullptr);
    store_registry = set_params[0];
}

void init_store_registry(program* prog) {
    datum* fresh = new_dictionary(prog);
    // The registry of an earlier run is dropped, not released: the engine start has just reset the datum pool, so
    // its slot may already be reused, even by the fresh Dictionary.
    std::lock_guard<spin_lock> guard(global_store_lock);
    store_registry = fresh;
    // dropped like the registry: their inputs were datums of the earlier run, and a thread of that run still
    // finishing a call may yet free its own ticket
    privilege_holders.clear();
    retry_line.clear();
}

void release_store_registry() {
    datum* old;
    {
        std::lock_guard<spin_lock> guard(global_store_lock);
        old = store_registry;
        store_registry = nullptr;
        privilege_holders.clear();
        retry_line.clear();
    }
    release_ref(old);
}

namespace {

// Caller holds global_store_lock. The entry of the outermost writer outer for the store: one of its own, or one
// that a call inside it added before; when none and add is set, a new added entry, with its snapshot taken now.
// Null when outer lacks the store and none is added.
transaction_entry* outer_entry_locked(transaction* outer, global_store_payload* store, datum* store_datum, bool add) {
    transaction_entry* found = nullptr;
    for_each_own_entry(outer, [&](transaction_entry& e) {
        if (!found && e.store == store) found = &e;
    });
    if (found || !add) return found;
    auto* a = new added_entry{};
    a->entry.store = store;
    a->entry.store_datum = add_ref(store_datum);
    a->entry.snapshot = add_ref(store->variables);
    a->entry.working = add_ref(store->variables);
    a->next = outer->added;
    outer->added = a;
    return &a->entry;
}

// Caller holds global_store_lock. Makes the entry stand for the store (store_datum taken over): joined to
// outer's view where outer has the store or, for a writer, gets it added; else a view of its own.
void enter_store_locked(transaction_entry& e, datum* store_datum, transaction* outer, bool writes) {
    e.store_datum = store_datum;
    e.store = static_cast<global_store_payload*>(store_datum->c.generic.data);
    e.joined = outer ? outer_entry_locked(outer, e.store, store_datum, writes) : nullptr;
    if (e.joined) return;
    e.snapshot = add_ref(e.store->variables);
    e.working = add_ref(e.store->variables);
}

// Builds inst's transaction; with a ticket, under that ticket's privilege, else privileged on its own after enough
// failed attempts when it may take the privilege at once. Inside a writer's call it joins that writer's
// transaction.
bool build_transaction_under(instance* inst, int32_t attempt, retry_ticket* ticket) {
    worker_def* def = inst->def;
    int32_t n = def->num_uses;
    size_t bytes = sizeof(transaction) + sizeof(transaction_entry) * static_cast<size_t>(n);
    auto* t = static_cast<transaction*>(calloc(1, bytes));
    if (!t) heap_exhausted();
    bool writes = is_transactional(def);
    // not built yet: the link is the enclosing writer's transaction, if any
    transaction* outer = inst->transaction_link;
    t->outermost = outer ? outer : writes ? t : nullptr;
    retry_ticket* own_ticket = nullptr;
    if (!ticket && !outer && attempt >= PRIVILEGE_AFTER_RETRIES && writes) own_ticket = new retry_ticket{};
    t->attempt = attempt;
    // the keys are made before the lock is taken, which every transaction of every thread needs
    std::vector<datum*> names(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) names[static_cast<size_t>(i)] = key_of(def->uses[i], program_of(inst));
    std::unique_lock<spin_lock> guard(global_store_lock);
    for (int32_t i = 0; i < n; ++i) {
        datum* store = find_store_locked(names[static_cast<size_t>(i)]);
        names[static_cast<size_t>(i)] = nullptr;
        if (!store) {
            std::vector<retry_ticket*> admitted;
            if (ticket) release_privilege_locked(ticket, admitted);
            guard.unlock();
            // the run stops: the admitted tickets are never started
            delete ticket;
            delete own_ticket;
            for (datum* name : names) release_ref(name);
            t->count = i;
            release_views(t);
            free(t);
            // the call that wanted the instance would otherwise never finish
            fatal_error_printed(-1, "Error: Global store %s is not initialized\n", def->uses[i]);
            return false;
        }
        enter_store_locked(t->entries[i], store, outer, writes);
        t->count = i + 1;
    }
    t->count = n;
    if (own_ticket) {
        own_ticket->stores = stores_of(t);
        if (may_hold_locked(own_ticket->stores)) {
            privilege_holders.push_back(own_ticket);
            ticket = own_ticket;
            own_ticket = nullptr;
        }
    }
    if (ticket) {
        ticket->running = t;
        t->ticket = ticket;
        t->privileged = true;
    }
    guard.unlock();
    delete own_ticket;
    t->owner = inst;
    inst->transaction_link = t;
    return true;
}

// Ends the views of inst's transaction (see commit_transaction). A privileged transaction gives its privilege up,
// unless it failed and keep_failed_privilege is set: then t->ticket stays, for the retry to run under. The tickets
// whose turn came go to `admitted`.
bool end_views(instance* inst, bool keep_failed_privilege, std::vector<retry_ticket*>& admitted) {
    transaction* t = own_transaction(inst);
    bool committed = true;
    retry_ticket* ended = nullptr;
    if (is_transactional(inst->def) || t->ticket) {
        std::lock_guard<spin_lock> guard(global_store_lock);
        if (is_transactional(inst->def)) {
            committed = may_commit_locked(t);
            if (committed) commit_locked(t);
        }
        if (t->ticket) {
            t->ticket->running = nullptr;
            if (committed || !keep_failed_privilege) {
                ended = t->ticket;
                t->ticket = nullptr;
                t->privileged = false;
                release_privilege_locked(ended, admitted);
            }
        }
    }
    release_views(t);
    delete ended;
    return committed;
}

}  // namespace

bool build_transaction_attempt(instance* inst, int32_t attempt) { return build_transaction_under(inst, attempt, nullptr); }

bool build_transaction(instance* inst) {
    int32_t attempt = retry_attempt;
    retry_ticket* ticket = starting_ticket;
    retry_attempt = 0;
    starting_ticket = nullptr;
    return build_transaction_under(inst, attempt, ticket);
}

void keep_saved_inputs(instance* inst, datum** params, int32_t count) {
    transaction* t = own_transaction(inst);
    bool keep = t && is_transactional(inst->def) && count > 0;
    if (!keep) {
        for (int32_t i = 0; i < count; ++i) release_ref(params[i]);
        return;
    }
    // as many slots as the worker has inputs, so a retry gets every one of them back
    free(t->saved_inputs);
    t->saved_inputs = static_cast<datum**>(malloc(sizeof(datum*) * static_cast<size_t>(count)));
    if (!t->saved_inputs) heap_exhausted();
    std::memcpy(t->saved_inputs, params, sizeof(datum*) * static_cast<size_t>(count));
    t->num_saved = count;
}

bool commit_transaction(instance* inst) {
    std::vector<retry_ticket*> admitted;
    bool committed = end_views(inst, false, admitted);
    start_retries(admitted);
    return committed;
}

void free_transaction(transaction* t) {
    for (added_entry* a = t->added; a;) {
        added_entry* next = a->next;
        delete a;
        a = next;
    }
    free(t->saved_inputs);
    free(t);
}

bool finish_transaction(instance* inst) {
    transaction* t = own_transaction(inst);
    if (!t) return false;
    std::vector<retry_ticket*> admitted;
    bool committed = end_views(inst, true, admitted);
    TRACE_HOOK(trace_transaction(inst, committed));
    int32_t saved_count = is_transactional(inst->def) ? t->num_saved : 0;
    std::vector<datum*> saved(t->saved_inputs, t->saved_inputs + saved_count);
    int32_t attempt = t->attempt;
    retry_ticket* ticket = t->ticket;  // still set only when this privileged attempt failed
    store_list stores = committed ? store_list{} : stores_of(t);
    inst->transaction_link = nullptr;
    free_transaction(t);
    if (committed) {
        for (int32_t i = 0; i < saved_count; ++i) release_ref(saved[i]);
        start_retries(admitted);
        return false;
    }
    print_progress("retrying transaction\n");
    if (ticket && !holds_every_store(ticket->stores, stores)) {
        // calls inside it joined stores it held no privilege for: it takes its turn again for all of them
        std::lock_guard<spin_lock> guard(global_store_lock);
        release_privilege_locked(ticket, admitted);
        delete ticket;
        ticket = nullptr;
    }
    start_retries(admitted);
    bool start_now = true;
    if (!ticket) {
        // whole before it is shown to the other threads: once in line it may be started and freed by any of them
        ticket = new retry_ticket{inst->worker_num, inst->parent,  inst->def, inst->callback, inst->callback_data,
                                  {},               attempt + 1,   std::move(stores), nullptr};
        ticket->inputs = std::move(saved);
        std::lock_guard<spin_lock> guard(global_store_lock);
        start_now = may_hold_locked(ticket->stores);
        if (start_now) {
            privilege_holders.push_back(ticket);
        } else {
            retry_line.push_back(ticket);
        }
    } else {
        ticket->attempt = attempt + 1;
        ticket->inputs = std::move(saved);
    }
    // the saved references move to the new instance; when it cannot be made the engine has been stopped and
    // nobody waits for this call any more
    if (start_now) start_retry(ticket);
    return true;
}

int32_t waiting_retries() {
    std::lock_guard<spin_lock> guard(global_store_lock);
    return static_cast<int32_t>(retry_line.size());
}

int32_t privileged_transactions() {
    std::lock_guard<spin_lock> guard(global_store_lock);
    return static_cast<int32_t>(privilege_holders.size());
}

int32_t read_global(instance* inst, int32_t worker_num, datum** value) {
    *value = nullptr;
    const worker_entry& e = entry_of(inst, worker_num);
    const char* variable = e.name + e.io_num;
    int32_t store = entry_store(e);
    if (store < 0) return read_any_store(inst, e, variable, value);
    transaction* t = own_transaction(inst);
    datum* found = t && store < t->count ? lookup_in(t->entries[store], key_of(variable, program_of(inst))) : nullptr;
    if (!found) {
        return fatal_error_printed(-1, "Error: Global variable %s not found in worker %s\n", e.name, inst->def->name);
    }
    *value = found;
    return 0;
}

int32_t write_global(instance* inst, int32_t worker_num, datum* value) {
    const worker_entry& e = entry_of(inst, worker_num);
    transaction* t = own_transaction(inst);
    int32_t store = entry_store(e);
    if (store < 0) store = 0;  // «::name» writes to the first store of the uses list
    if (!t || store >= t->count) {
        release_ref(value);
        return fatal_error_printed(-1, "Error: Worker %s writes global variable %s but uses no global store\n",
                                   inst->def->name, e.name);
    }
    transaction_entry& entry = view_entry(t->entries[store]);
    datum* key = key_of(e.name + e.io_num, program_of(inst));
    std::lock_guard<spin_lock> guard(entry.lock);
    datum* params[3] = {entry.working, key, value};
    kvl_dict_set(params, nullptr);
    entry.working = params[0];
    return 0;
}
