// execute_def: magic-method dispatch with the calling entry's cache, input conversions, builtin calls and
// custom-worker instances, and the reports of the three ways a call can fail here.
#include "engine/invoke.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/body_layout.h"
#include "engine/exec_context.h"
#include "engine/profile.h"
#include "runtime/report.h"
#include "engine/scheduler.h"
#include "engine/sharing.h"
#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"

namespace {

constexpr int32_t STACK_TRACE_LIMIT = 40;

bool is_magic(const worker_def* def) { return (def->type & TYPE_MASK) == TYPE_MAGIC; }
bool is_custom(const worker_def* def) { return (def->type & TYPE_CUSTOM) != 0; }

uint16_t input_count(const worker_def* def) {
    return std::atomic_ref(def->num_inputs).load(std::memory_order_acquire);
}
uint16_t output_count(const worker_def* def) {
    return std::atomic_ref(def->num_outputs).load(std::memory_order_acquire);
}

// The company id that def requires for input i (0, Any Type, when it has no such input).
uint16_t required_type(const worker_def* def, int32_t i) {
    if (i >= input_count(def)) return 0;
    const uint16_t* types = std::atomic_ref(def->input_types).load(std::memory_order_acquire);
    return types ? types[i] : 0;
}

const char* company_name(program* prog, uint16_t id) {
    return id < published_company_count(prog) ? prog->companylist[id].name : "";
}

// The entry whose dispatch cache serves this call: the calling ENTRY_CALL when it calls def itself. A host
// instance's worker number and a call made through another builtin (Do@Worker) name no such entry.
const entry_layout* cache_entry(instance* inst, int32_t worker_num, worker_def* def) {
    if (!inst || !inst->layout || worker_num < 0 || worker_num >= instance_entry_count(inst)) return nullptr;
    const entry_layout* e = &inst->layout->entries[static_cast<size_t>(worker_num)];
    return e->type == ENTRY_CALL && e->callee == def ? e : nullptr;
}

// The cached method, when it requires the company of this input 0. The cache holds the method alone: the company it
// was found for is the method's own input 0 type.
worker_def* cached_method(const entry_layout* e, uint16_t company_id) {
    worker_def* m = std::atomic_ref(e->cached_method).load(std::memory_order_acquire);
    return m && required_type(m, 0) == company_id ? m : nullptr;
}

// Two threads may search for the same entry at once: the later store wins, and either method is right.
void store_in_cache(const entry_layout* e, worker_def* m) {
    std::atomic_ref(e->cached_method).store(m, std::memory_order_release);
}

// A conversion method that can run at once: a builtin. A converter written in the language would finish later,
// after the call needs its value, so it does not count.
worker_def* runnable_converter(uint16_t target, uint16_t source, program* prog) {
    worker_def* k = find_converter(target, source, prog);
    if (!k || is_custom(k) || !k->implementation.function) return nullptr;
    return k;
}

// params[0] the value (taken over), replaced by the converted value (owned). The code is not looked at.
void run_converter(worker_def* k, datum** params, exec_context* ctx) { k->implementation.function(params, ctx); }

void add_stack_trace(std::vector<std::string>& texts, instance* inst) {
    const char* blank = KAROVEL_WINDOWED ? "" : "\n";  // the console prints a blank line after these two
    texts.push_back(std::string("Stack trace:\n") + blank);
    int32_t shown = 0;
    for (; inst && shown < STACK_TRACE_LIMIT; inst = inst->parent, ++shown) {
        texts.push_back(format_text("%s\n", inst->def ? inst->def->name : ""));
    }
    if (inst) texts.push_back(std::string("Stack trace aborted after 40 entries\n") + blank);
}

int32_t report_dispatch_failure(worker_def* def, instance* inst, datum* first) {
    company* comp = first->company;
    std::vector<std::string> texts;
    texts.push_back(format_text("Error: Company %s doesn't implement worker %s. It implements the following:\n",
                                comp->name, def->name));
    int32_t count = published_method_count(comp);
    worker_def* const* methods = published_methods(comp);
    for (int32_t i = 0; i < count; ++i) texts.push_back(format_text("%s\n", methods[i]->name));
    add_stack_trace(texts, inst);
    show_report_texts(texts);
    stop_after_fatal_error();
    return CALL_NO_METHOD;
}

// Finds the method that a magic method means for the company of params[0], converting params[0] when the method
// found needs it. Returns 0 with def replaced by the method, or the fatal code.
int32_t resolve_magic(worker_def*& def, const entry_layout* e, instance* inst, datum** params, exec_context* ctx) {
    if (!params || !params[0]) {
        return fatal_error_printed(CALL_NO_INPUT, "Error: null first parmeter or null parameter array\n");
    }
    uint16_t company_id = params[0]->company->type_id;
    if (e) {
        if (worker_def* m = cached_method(e, company_id)) {
            def = m;
            return 0;
        }
    }
    program* prog = def->program;
    uint16_t inputs = input_count(def);
    worker_def* m = find_method(company_id, def->name, inputs, prog);
    int32_t companies = published_company_count(prog);
    for (int32_t r = 1; !m && r < companies; ++r) {
        worker_def* candidate = find_method(static_cast<uint16_t>(r), def->name, inputs, prog);
        if (!candidate) continue;
        worker_def* k = runnable_converter(required_type(candidate, 0), company_id, prog);
        if (!k) continue;
        run_converter(k, params, ctx);
        m = candidate;
    }
    if (!m) return report_dispatch_failure(def, inst, params[0]);
    // cached with the company its own input 0 requires, so an unconverted company searches again
    if (e) store_in_cache(e, m);
    def = m;
    return 0;
}

int32_t convert_inputs(worker_def* def, instance* inst, datum** params, exec_context* ctx) {
    uint16_t inputs = input_count(def);
    const uint16_t* types = std::atomic_ref(def->input_types).load(std::memory_order_acquire);
    if (!types) return 0;
    for (int32_t i = 0; i < inputs; ++i) {
        uint16_t target = types[i];
        if (target == 0 || !params[i]) continue;
        uint16_t source = params[i]->company->type_id;
        if (source == target) continue;
        program* prog = def->program;
        worker_def* k = runnable_converter(target, source, prog);
        if (!k) {
            return fatal_error(CALL_NO_CONVERSION,
                               "Error: Needed conversion from %s to %s for input %d of %s in worker %s\n",
                               params[i]->company->name, company_name(prog, target), i, def->name,
                               inst && inst->def ? inst->def->name : "");
        }
        run_converter(k, params + i, ctx);
    }
    return 0;
}

namespace {

// Calls builtin m with its function fn, timed for the profile.
[[gnu::noinline]] int32_t call_timed(worker_def* m, builtin_fn fn, datum** params, exec_context* ctx) {
    int64_t before = profile_ticks();
    int32_t result = call_builtin_function(fn, params, ctx);
    if (result == CALL_DONE) add_profile_time(m, profile_ticks() - before);
    return result;
}

}  // namespace

int32_t call_builtin(worker_def* def, datum** params, exec_context* ctx) {
    builtin_fn fn = def->implementation.function;
    if (!fn) return fatal_error(CALL_NO_INPUT, "Error: Worker %s is not available in this version\n", def->name);
    if (!profile_collected()) return call_builtin_function(fn, params, ctx);
    return call_timed(def, fn, params, ctx);
}

// Runs a builtin whose counts exceed the caller's array on an array of its own; the outputs that fit go back.
int32_t call_builtin_widened(worker_def* def, datum** params, int32_t capacity, exec_context* ctx) {
    int32_t need = std::max<int32_t>(input_count(def), output_count(def));
    std::vector<datum*> wide(static_cast<size_t>(need), nullptr);
    std::copy(params, params + std::min<int32_t>(capacity, input_count(def)), wide.begin());
    ctx->params = wide.data();
    int32_t result = call_builtin(def, wide.data(), ctx);
    ctx->params = params;
    if (result != CALL_DONE) return result;
    int32_t outputs = output_count(def);
    for (int32_t o = 0; o < outputs; ++o) {
        if (o < capacity) {
            params[o] = wide[o];
        } else {
            release_ref(wide[o]);
        }
    }
    return 0;
}

}  // namespace

int32_t params_needed(worker_def* def) {
    int32_t need = std::max<int32_t>(input_count(def), output_count(def));
    if (!is_magic(def)) return need;
    program* prog = def->program;
    int32_t companies = published_company_count(prog);
    for (int32_t id = 1; id < companies; ++id) {
        const company& comp = prog->companylist[id];
        int32_t count = published_method_count(&comp);
        worker_def* const* methods = published_methods(&comp);
        for (int32_t i = 0; i < count; ++i) {
            worker_def* m = methods[i];
            if (input_count(m) != input_count(def) || !method_name_matches(def->name, m->name)) continue;
            need = std::max<int32_t>(need, std::max<int32_t>(input_count(m), output_count(m)));
        }
    }
    return need;
}

int32_t execute_def(worker_def* def, int32_t worker_num, instance* inst, datum** params, completion_callback callback,
                    void* callback_data) {
    int32_t capacity = std::max<int32_t>(input_count(def), output_count(def));
    return execute_def_sized(def, worker_num, inst, params, capacity, callback, callback_data);
}

// e: the calling entry whose dispatch cache serves this call, or null. *ran, when given, is set to the definition
// that was run once a magic method is resolved.
static int32_t execute_with_cache(worker_def* def, const entry_layout* e, int32_t worker_num, instance* inst,
                                  datum** params, int32_t capacity, completion_callback callback, void* callback_data,
                                  worker_def** ran = nullptr) {
    exec_context ctx{worker_num, inst, params, callback, callback_data};
    if (is_magic(def)) {
        int32_t resolved = resolve_magic(def, e, inst, params, &ctx);
        if (resolved != CALL_DONE) return resolved;
    }
    if (ran) *ran = def;
    // A worker built at run time may have gained inputs since the calling entry was made: the caller's array has
    // no slots for them, and they are empty.
    std::vector<datum*> widened;
    if (is_custom(def) && input_count(def) > capacity) {
        widened.assign(params, params + capacity);
        widened.resize(input_count(def), nullptr);
        params = ctx.params = widened.data();
    }
    int32_t converted = convert_inputs(def, inst, params, &ctx);
    if (converted != CALL_DONE) return converted;
    if (is_custom(def)) {
        init_custom_worker(worker_num, inst, def, callback, callback_data, params);
        return CALL_GOES_ON;
    }
    if (std::max<int32_t>(input_count(def), output_count(def)) > capacity) {
        return call_builtin_widened(def, params, capacity, &ctx);
    }
    return call_builtin(def, params, &ctx);
}

int32_t execute_def_sized(worker_def* def, int32_t worker_num, instance* inst, datum** params, int32_t capacity,
                          completion_callback callback, void* callback_data, worker_def** ran) {
    return execute_with_cache(def, is_magic(def) ? cache_entry(inst, worker_num, def) : nullptr, worker_num, inst,
                              params, capacity, callback, callback_data, ran);
}

// Whether the call of def can start at once on the entry's array of `capacity` slots: def reads and writes no slot
// past it and needs no conversion of inputs `from` .. (those before were checked by the dispatch cache).
[[gnu::always_inline]] static inline bool starts_at_once(const worker_def* def, int32_t capacity,
                                                         datum* const* params, int32_t from) {
    return std::max<int32_t>(input_count(def), output_count(def)) <= capacity &&
           inputs_fit(def, input_count(def), params, from);
}

// A magic method has the counts of the first method of its name that was found, and the method a call resolves to
// may have more outputs (Put String@File has one, Put String@Net Client two). The calling entry delivers only the
// outputs it has: the builtin's others are let go here, or nothing would release them.
static void release_outputs_past_entry(const entry_layout& e, const worker_def* ran, datum** params,
                                       int32_t capacity) {
    int32_t end = std::min<int32_t>(output_count(ran), capacity);
    for (int32_t o = e.num_outputs; o < end; ++o) {
        release_ref(params[o]);
        params[o] = nullptr;
    }
}

namespace {

// What a thread remembers of the builtin that an entry's call ran on the short way: enough to run it again after two
// compares of companies. A builtin's definition never changes once registered, and a layout (so an entry's address)
// lives as long as the process, so a remembered entry always means the same call; a magic method's is good while
// the entry's own dispatch cache still holds the method. Each thread keeps its own table, written by it alone.
struct direct_call {
    const entry_layout* entry;  // the calling entry, or null: an empty slot
    worker_def* method;         // the builtin it runs: its callee, or the method of its dispatch cache
    builtin_fn function;
    uint16_t input0;            // the company input 0 must have, or 0 (any, for a callee called by name)
    uint16_t input1;            // the company that input 1 must have when it holds a value, or 0: any
    bool through_cache;         // the callee is a magic method: the dispatch cache must still hold `method`
};
static_assert(std::is_trivial_v<direct_call>, "a thread's table is plain thread-local data, without a guard");
constexpr size_t DIRECT_CALL_SLOTS = 256;
thread_local direct_call direct_calls[DIRECT_CALL_SLOTS];

direct_call& direct_call_slot(const entry_layout& e) {
    // entries lie side by side in their layout: their addresses are mixed before they pick a slot
    uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&e) >> 3) * 0x9E3779B97F4A7C15ull;
    return direct_calls[mixed >> 56];
}
static_assert(DIRECT_CALL_SLOTS == 256, "the slot is the top byte of the mixed address");

// Whether the remembered call d of entry e fits these inputs, as the checks of the short way would find.
[[gnu::always_inline]] inline bool direct_call_fits(const direct_call& d, const entry_layout& e,
                                                    datum* const* params) {
    datum* first = params[0];
    if (d.through_cache) {
        if (!first || first->company->type_id != d.input0) return false;
        if (std::atomic_ref(e.cached_method).load(std::memory_order_acquire) != d.method) return false;
    } else if (d.input0 != 0 && first && first->company->type_id != d.input0) {
        return false;
    }
    datum* second = d.input1 != 0 ? params[1] : nullptr;
    return !second || second->company->type_id == d.input1;
}

// Remembers the call of builtin m by entry e, which the short way's checks found fit: when m checks at most two
// inputs, the slot then stands for those checks. A call whose outputs outnumber the entry's is not remembered: what
// it drops after the call stays on the full way.
void remember_direct_call(const entry_layout& e, worker_def* m, datum* const* params) {
    if (input_count(m) > 2 || output_count(m) > e.num_outputs) return;
    bool through_cache = is_magic(e.callee);
    uint16_t input1 = input_count(m) > 1 ? required_type(m, 1) : 0;
    // a magic method's input 0 is the company its cache entry matched, the method's own input 0 type
    uint16_t input0 = through_cache ? params[0]->company->type_id : required_type(m, 0);
    direct_call_slot(e) = direct_call{&e, m, m->implementation.function, input0, input1, through_cache};
}

// execute_entry_call for a call that the calling thread does not remember.
[[gnu::noinline]] int32_t execute_entry_call_in_full(const entry_layout& e, int32_t worker_num, instance* inst,
                                                     datum** params) {
    worker_def* def = e.callee;
    int32_t capacity = e.capacity;
    // The common case goes straight to the call: a builtin, or a magic method whose cached method is a builtin, that
    // needs no conversion. Anything else takes the whole way.
    worker_def* m = def;
    int32_t checked = 0;  // inputs whose company the dispatch cache has already matched
    if (is_magic(def)) {
        m = params[0] ? cached_method(&e, params[0]->company->type_id) : nullptr;
        checked = 1;
    }
    if (m && !is_custom(m) && m->implementation.function && starts_at_once(m, capacity, params, checked)) {
        remember_direct_call(e, m, params);
        exec_context ctx{worker_num, inst, params, call_done_callback, nullptr};
        int32_t result = call_builtin(m, params, &ctx);
        if (result == CALL_DONE && output_count(m) > e.num_outputs) release_outputs_past_entry(e, m, params, capacity);
        return result;
    }
    worker_def* ran = def;
    int32_t result = execute_with_cache(def, &e, worker_num, inst, params, capacity, call_done_callback, nullptr, &ran);
    // a custom worker's outputs come later, through its callback, which lets go of those the entry has not
    if (result == CALL_DONE && !is_custom(ran) && output_count(ran) > e.num_outputs) {
        release_outputs_past_entry(e, ran, params, capacity);
    }
    return result;
}

}  // namespace

int32_t execute_entry_call(const entry_layout& e, int32_t worker_num, instance* inst, datum** params) {
    // A call this thread ran on the short way before, with inputs of the same companies, is called at once: nothing
    // of it is needed after the call, so this path keeps nothing across it.
    const direct_call& d = direct_call_slot(e);
    if (d.entry == &e && direct_call_fits(d, e, params)) {
        exec_context ctx{worker_num, inst, params, call_done_callback, nullptr};
        if (!profile_collected()) return call_builtin_function(d.function, params, &ctx);
        return call_timed(d.method, d.function, params, &ctx);
    }
    // a custom worker called by name whose inputs fit starts at once
    worker_def* def = e.callee;
    if (is_custom(def) && !is_magic(def) && starts_at_once(def, e.capacity, params, 0)) {
        init_custom_worker(worker_num, inst, def, call_done_callback, nullptr, params);
        return CALL_GOES_ON;
    }
    return execute_entry_call_in_full(e, worker_num, inst, params);
}

int32_t execute_custom_entry_call(const entry_layout& e, int32_t worker_num, instance* inst, datum** params) {
    if (custom_call_starts_at_once(e, params)) [[likely]] {
        init_custom_worker(worker_num, inst, e.callee, call_done_callback, nullptr, params);
        return CALL_GOES_ON;
    }
    return execute_entry_call_in_full(e, worker_num, inst, params);
}
