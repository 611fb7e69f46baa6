// Worker and Program: workers and programs as values. Do@Worker calls a Worker with the rest of its inputs from a
// List; the builders add entries and wires to a custom worker's body while the program runs; a Program holds a
// further program record that can be given builtins and workers and started beside the running one.
#include "builtins/reflection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "builtins/family.h"
#include "builtins/lists.h"
#include "builtins/registry.h"
#include "engine/exec_context.h"
#include "engine/host_instance.h"
#include "engine/instance.h"
#include "engine/invoke.h"
#include "engine/scheduler.h"
#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/list.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

// ---- values ----

void release_bound_inputs(datum* w) {
    if (worker_value* v = worker_value_of(w)) {
        for (datum*& bound : v->bound) {
            release_ref(bound);
            bound = nullptr;
        }
    }
}

void retain_bound_inputs(datum* copy) {
    if (worker_value* v = worker_value_of(copy)) {
        for (datum* bound : v->bound) add_ref(bound);
    }
}

// Borrows w: the definition it refers to, or null.
worker_def* def_of(datum* w) {
    worker_value* v = worker_value_of(w);
    return v ? v->def : nullptr;
}

// Borrows s: a name's text, up to the first zero byte.
std::string name_text(const datum* s) { return std::string(string_c_text(s)); }

// Borrows n: a Whole Number's value (0 for anything else).
int32_t whole_value(const datum* n) { return n && n->union_type == UNION_INTEGERS ? n->c.integers.num_a : 0; }

uint16_t input_count(const worker_def* def) {
    return std::atomic_ref(def->num_inputs).load(std::memory_order_acquire);
}
uint16_t output_count(const worker_def* def) {
    return std::atomic_ref(def->num_outputs).load(std::memory_order_acquire);
}

bool has_body(const worker_def* def) {
    return (def->type & TYPE_CUSTOM) && (def->type & TYPE_MASK) == 0 && def->implementation.body;
}

// ---- programs made at run time ----

// Definitions are created and looked up by name on any worker thread; the model's creation takes no lock of its
// own, so every run-time creation and lookup goes through this one.
std::mutex definitions_mutex;

// A program made by New@Program. Its record is never freed: its definitions live as long as the process, and each
// points back at it, also after the last Program value is gone.
struct runtime_program {
    program* prog;
    bool started;  // Run@Program started its Main, which may be running now
};

// definitions_mutex held.
std::vector<runtime_program>& runtime_programs() {
    static auto* list = new std::vector<runtime_program>;
    return *list;
}

// definitions_mutex held. Whether a new Main may take slot 0: a Main that may be running is never replaced under
// its instances. The loaded program always runs its Main.
bool main_replaceable(program* prog) {
    if (!def_in_use(deflist_slot(prog->deflist, 0))) return true;
    for (const runtime_program& r : runtime_programs()) {
        if (r.prog == prog) return !r.started;
    }
    return false;
}

// Payload of a Program datum: the record it refers to. A copy refers to the same record.
struct program_handle {
    program* prog;
};

// Borrows p: the program record, or null when p is not a Program.
program* program_of(datum* p) {
    if (!p || p->union_type != UNION_GENERIC || !p->c.generic.data ||
        p->c.generic.len < static_cast<int32_t>(sizeof(program_handle))) {
        return nullptr;
    }
    return static_cast<program_handle*>(p->c.generic.data)->prog;
}

// ---- reports ----

int32_t no_worker_error(const char* method) {
    return fatal_error(-1, "Error: Worker passed to %s refers to no worker\n", method);
}

// Fatal unless w refers to a custom worker with a body; def receives it.
int32_t body_owner(datum* w, const char* method, worker_def** def) {
    *def = def_of(w);
    if (!*def) return no_worker_error(method);
    if (!has_body(*def)) {
        return fatal_error(-1, "Error: Worker %s passed to %s is a builtin and has no body to change\n", (*def)->name,
                           method);
    }
    return 0;
}

int32_t body_full_error(const worker_def* def, const char* method) {
    return fatal_error(-1, "Error: %s found no room left in the body of worker %s\n", method, def->name);
}

// definitions_mutex held. A new definition in prog, or null after a fatal report.
worker_def* create_definition(program* prog, const std::string& name, int32_t inputs, int32_t outputs, uint16_t type,
                              const char* method) {
    if (name == "Main" && !main_replaceable(prog)) {
        fatal_error(-1, "Error: %s cannot replace the Main of a program that is running\n", method);
        return nullptr;
    }
    return create_worker(prog, name.c_str(), inputs, outputs, type);
}

// Looks name up as a whole in prog: no room access, no method fallback. Null when no definition has it.
worker_def* find_definition(program* prog, const std::string& name) {
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    worker_def* found = nullptr;
    std::lock_guard guard(definitions_mutex);
    if (find_worker(text.data(), nullptr, nullptr, prog, &found) < 0) return nullptr;
    return found;
}

// ---- Worker methods ----

// The inputs of a call of def: a bound value where w has one, else the next entry of list. False when the List
// runs out; the values already taken are released then.
bool gather_call_inputs(const worker_value* w, datum* list, worker_def* def, std::vector<datum*>& call) {
    const auto* entries = list && list->c.generic.data ? static_cast<const list_payload*>(list->c.generic.data)
                                                       : nullptr;
    int32_t available = entries ? entries->num_entries : 0;
    int32_t next = 0;
    int32_t inputs = input_count(def);
    for (int32_t j = 0; j < inputs; ++j) {
        datum* bound = j < WORKER_BOUND_INPUTS ? w->bound[j] : nullptr;
        if (bound) {
            call[j] = add_ref(bound);
        } else if (next < available) {
            call[j] = add_ref(entries->entries[next++]);
        } else {
            release_inputs(call.data(), j);
            return false;
        }
    }
    return true;
}

// A List of the first count values (taken over), in prog. Returns an owned reference.
datum* list_of(datum** values, int32_t count, program* prog) {
    datum* list = new_list(prog);
    for (int32_t o = 0; o < count; ++o) {
        datum* append[2] = {list, values[o]};
        list_append(append, nullptr);
        list = append[0];
        values[o] = nullptr;
    }
    return list;
}

int32_t set_input(datum** params, exec_context*) {
    // a copy shares the definition and takes each bound value again
    datum* w = copy_datum(params[0], 0);
    int32_t i = whole_value(params[1]);
    worker_value* v = worker_value_of(w);
    if (!v || i < 0 || i >= WORKER_BOUND_INPUTS) {
        params[0] = w;
        release_inputs(params, 3);
        if (!v) return no_worker_error("Set Input@Worker");
        return fatal_error_printed(-1, "Error: Karovel currently only supports 32 inputs\n\n");
    }
    release_ref(v->bound[i]);
    v->bound[i] = params[2];
    release_ref(params[1]);
    params[0] = w;
    params[1] = params[2] = nullptr;
    return 0;
}

int32_t add_worker_call_method(datum** params, exec_context* ctx) {
    worker_def* owner = nullptr;
    int32_t bad = body_owner(params[0], "Add Worker Call@Worker", &owner);
    worker_def* callee = bad ? nullptr : def_of(params[1]);
    if (!bad && !callee) bad = no_worker_error("Add Worker Call@Worker");
    if (bad) {
        release_inputs(params, 2);
        return bad;
    }
    int32_t index = add_worker_call(owner, callee, 1.0f, 1.0f);
    if (index < 0) {
        release_inputs(params, 2);
        return body_full_error(owner, "Add Worker Call@Worker");
    }
    release_ref(params[1]);
    params[1] = new_whole_number(index, context_program(ctx));
    return 0;
}

int32_t add_wire_method(datum** params, exec_context*) {
    worker_def* owner = nullptr;
    int32_t bad = body_owner(params[0], "Add Wire@Worker", &owner);
    if (bad) {
        release_inputs(params, 5);
        return bad;
    }
    int32_t from = whole_value(params[1]), output = whole_value(params[2]);
    int32_t to = whole_value(params[3]), input = whole_value(params[4]);
    int32_t index = add_checked_wire(owner, from, output, to, input);
    release_inputs(params + 1, 4);
    if (index == BODY_FULL) {
        release_inputs(params, 1);
        return body_full_error(owner, "Add Wire@Worker");
    }
    if (index < 0) {
        release_inputs(params, 1);
        return fatal_error(-1,
                           "Error: Add Wire@Worker from output %d of entry %d to input %d of entry %d does not fit "
                           "the body of worker %s\n",
                           output, from, input, to, owner->name);
    }
    return 0;
}

// A builtin value made in another program is moved to the same company of the definition's program, when that
// program has it.
datum* in_program_of(worker_def* owner, datum* v, program* calling) {
    if (!v || owner->program == calling || v->company->type_id >= BUILTIN_COMPANY_COUNT) return v;
    company* target = value_company(owner->program, v->company->type_id);
    if (!target || target == v->company) return v;
    v = copy_datum(v, 0);
    v->company = target;  // the copy is ours alone
    return v;
}

int32_t add_constant_method(datum** params, exec_context* ctx) {
    worker_def* owner = nullptr;
    int32_t bad = body_owner(params[0], "Add Constant@Worker", &owner);
    if (bad) {
        release_inputs(params, 2);
        return bad;
    }
    datum* value = in_program_of(owner, params[1], context_program(ctx));
    params[1] = nullptr;
    int32_t index = add_constant_datum(owner, "code generated", value, 1.0f, 1.0f);
    if (index < 0) {
        release_inputs(params, 1);
        return body_full_error(owner, "Add Constant@Worker");
    }
    params[1] = new_whole_number(index, context_program(ctx));
    return 0;
}

int32_t add_io_method(datum** params, exec_context* ctx, bool is_input) {
    const char* method = is_input ? "Add Input@Worker" : "Add Output@Worker";
    worker_def* owner = nullptr;
    int32_t bad = body_owner(params[0], method, &owner);
    if (bad) {
        release_inputs(params, 3);
        return bad;
    }
    std::string name = name_text(params[1]);
    int32_t n = whole_value(params[2]);
    release_inputs(params + 1, 2);
    int32_t index = is_input ? add_input(owner, name.c_str(), n, 1.0f, 1.0f)
                             : add_output(owner, name.c_str(), n, 1.0f, 1.0f);
    if (index == BAD_ARGUMENT) {
        release_inputs(params, 1);
        return fatal_error(-1, "Error: %s number %d passed to %s is out of range\n", is_input ? "Input" : "Output", n,
                           method);
    }
    if (index < 0) {
        release_inputs(params, 1);
        return body_full_error(owner, method);
    }
    params[1] = new_whole_number(index, context_program(ctx));
    return 0;
}

int32_t add_input_method(datum** params, exec_context* ctx) { return add_io_method(params, ctx, true); }
int32_t add_output_method(datum** params, exec_context* ctx) { return add_io_method(params, ctx, false); }

int32_t new_worker(datum** params, exec_context* ctx) {
    std::string name = name_text(params[0]);
    release_inputs(params, 1);
    program* prog = context_program(ctx);
    worker_def* def;
    {
        std::lock_guard guard(definitions_mutex);
        def = create_definition(prog, name, 0, 0, TYPE_CUSTOM, "New@Worker");
    }
    if (!def) return -1;
    params[0] = make_worker_value(def, prog);
    return 0;
}

// ---- Program methods ----

int32_t no_program_error(const char* method) {
    return fatal_error(-1, "Error: Program passed to %s refers to no program\n", method);
}

int32_t new_program_method(datum** params, exec_context* ctx) {
    program* prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    program* calling = context_program(ctx);
    prog->vocabulary = calling;
    {
        std::lock_guard guard(definitions_mutex);
        runtime_programs().push_back(runtime_program{prog, false});
    }
    datum* p = new_datum_by_id(PROGRAM_ID, UNION_GENERIC, static_cast<int32_t>(sizeof(program_handle)), calling);
    static_cast<program_handle*>(p->c.generic.data)->prog = prog;
    params[0] = p;
    return 0;
}

int32_t new_worker_in_program(datum** params, exec_context* ctx) {
    program* prog = program_of(params[0]);
    std::string name = name_text(params[1]);
    release_inputs(params + 1, 1);
    if (!prog) {
        release_inputs(params, 1);
        return no_program_error("New Worker@Program");
    }
    worker_def* def;
    {
        std::lock_guard guard(definitions_mutex);
        def = create_definition(prog, name, 0, 0, TYPE_CUSTOM, "New Worker@Program");
    }
    if (!def) {
        release_inputs(params, 1);
        return -1;
    }
    params[1] = make_worker_value(def, context_program(ctx));
    return 0;
}

// definitions_mutex held. A definition in prog that shares source's implementation (its builtin function, or its
// body, which goes on resolving in the program that built it).
worker_def* copy_definition(program* prog, const worker_def* source) {
    int32_t inputs = input_count(source);
    worker_def* def = create_definition(prog, source->name, inputs, output_count(source), 0, "Add Worker@Program");
    if (!def) return nullptr;
    def->implementation = source->implementation;
    def->type = source->type;
    if (source->type & TYPE_CUSTOM) def->program = source->program;
    const uint16_t* types = std::atomic_ref(source->input_types).load(std::memory_order_acquire);
    if (types && def->input_types) memcpy(def->input_types, types, sizeof(uint16_t) * static_cast<size_t>(inputs));
    return def;
}

int32_t add_worker_to_program(datum** params, exec_context* ctx) {
    program* prog = program_of(params[0]);
    worker_def* source = def_of(params[1]);
    release_inputs(params + 1, 1);
    if (!prog || !source) {
        release_inputs(params, 1);
        return prog ? no_worker_error("Add Worker@Program") : no_program_error("Add Worker@Program");
    }
    worker_def* def;
    {
        std::lock_guard guard(definitions_mutex);
        def = copy_definition(prog, source);
    }
    if (!def) {
        release_inputs(params, 1);
        return -1;
    }
    params[1] = make_worker_value(def, context_program(ctx));
    return 0;
}

// definitions_mutex held. Gives prog the builtin companies and workers while workers of prog may be running and
// making values in its companies: they are registered through a stand-in record that shares prog's company array
// and definition blocks, out of sight of those workers, which see prog's published company count only. The count
// then shows them all at once, with their methods in place; until then the workers go on using the companies of
// the program that made prog.
void add_builtins_out_of_sight(program* prog) {
    program staged = *prog;
    initpredefworkers(&staged);
    for_each_def(prog, [&](worker_def* def) {
        if (def->program == &staged) def->program = prog;
    });
    prog->last_deflist = staged.last_deflist;
    std::atomic_ref(prog->num_companies).store(staged.num_companies, std::memory_order_release);
}

int32_t add_builtins_to_program(datum** params, exec_context*) {
    program* prog = program_of(params[0]);
    if (!prog) {
        release_inputs(params, 1);
        return no_program_error("Add Builtins@Program");
    }
    std::lock_guard guard(definitions_mutex);
    // a program gets its builtins once: a second set would only add companies that no company id refers to
    if (published_company_count(prog) == 0) add_builtins_out_of_sight(prog);
    return 0;
}

// definitions_mutex held. prog's Main when it can run, and the program noted as started.
worker_def* main_to_run(program* prog) {
    worker_def* main = deflist_slot(prog->deflist, 0);
    if (!def_in_use(main) || !has_body(main)) return nullptr;
    for (runtime_program& r : runtime_programs()) {
        if (r.prog == prog) r.started = true;
    }
    return main;
}

int32_t run_program(datum** params, exec_context*) {
    program* prog = program_of(params[0]);
    if (!prog) {
        release_inputs(params, 2);
        return no_program_error("Run@Program");
    }
    worker_def* main;
    {
        std::lock_guard guard(definitions_mutex);
        main = main_to_run(prog);
    }
    if (!main) {
        release_inputs(params, 2);
        return fatal_error(-1, "Error: Program passed to Run@Program has no Main worker to run\n");
    }
    int32_t inputs = input_count(main);
    std::vector<datum*> main_inputs(static_cast<size_t>(std::max<int32_t>(inputs, 1)), nullptr);
    main_inputs[0] = params[1];
    if (inputs == 0) release_ref(main_inputs[0]);
    params[1] = nullptr;
    program_started();
    datum* held = add_ref(params[0]);
    if (!init_custom_worker(-1, nullptr, main, program_finished, held, inputs > 0 ? main_inputs.data() : nullptr)) {
        // a store it uses has no value: the run is over before it began, and must not keep the engine waiting
        program_finished(nullptr, -1, nullptr, held);
    }
    return 0;
}

int32_t find_worker_in_program(datum** params, exec_context* ctx) {
    program* prog = program_of(params[0]);
    std::string name = name_text(params[1]);
    release_inputs(params, 2);
    if (!prog) return no_program_error("Find Worker@Program");
    params[0] = make_worker_value(find_definition(prog, name), context_program(ctx));
    return 0;
}

// ---- rows ----

constexpr uint16_t K = WORKER_ID;
constexpr uint16_t W = WHOLE_NUMBER_ID;
constexpr uint16_t S = STRING_ID;
constexpr uint16_t P = PROGRAM_ID;

constexpr builtin_row WORKER_ROWS[] = {
    {"<String@Worker", 1, 1, 0, worker_from_string, {S}},
    {"Do@Worker", 2, 1, 0, worker_do, {K, LIST_ID}},
    {"Set Input@Worker", 3, 1, 0, set_input, {K, W, ANY_TYPE_ID}},
    {"Add Worker Call@Worker", 2, 2, 0, add_worker_call_method, {K, K}},
    {"Add Wire@Worker", 5, 1, 0, add_wire_method, {K, W, W, W, W}},
    {"Add Constant@Worker", 2, 2, 0, add_constant_method, {K, ANY_TYPE_ID}},
    {"Add Input@Worker", 3, 2, 0, add_input_method, {K, S, W}},
    {"Add Output@Worker", 3, 2, 0, add_output_method, {K, S, W}},
    {"New@Worker", 1, 1, 0, new_worker, {S}},
};

constexpr builtin_row PROGRAM_ROWS[] = {
    {"New@Program", 0, 1, 0, new_program_method, {}},
    {"New Worker@Program", 2, 2, 0, new_worker_in_program, {P, S}},
    {"Add Worker@Program", 2, 2, 0, add_worker_to_program, {P, K}},
    {"Add Builtins@Program", 1, 1, 0, add_builtins_to_program, {P}},
    {"Run@Program", 2, 1, 0, run_program, {P, ANY_TYPE_ID}},
    {"Find Worker@Program", 2, 1, 0, find_worker_in_program, {P, S}},
};

}  // namespace

const datum_ops worker_datum_ops = {nullptr, release_bound_inputs, retain_bound_inputs, false};

datum* make_worker_value(worker_def* def, program* prog) {
    datum* w = new_datum_by_id(WORKER_ID, UNION_GENERIC, static_cast<int32_t>(sizeof(worker_value)), prog);
    auto* v = static_cast<worker_value*>(w->c.generic.data);
    v->def = def;
    std::fill(std::begin(v->bound), std::end(v->bound), nullptr);
    return w;
}

worker_value* worker_value_of(datum* w) {
    if (!w || !w->company || w->company->type_id != WORKER_ID || w->union_type != UNION_GENERIC ||
        !w->c.generic.data || w->c.generic.len < static_cast<int32_t>(sizeof(worker_value))) {
        return nullptr;
    }
    return static_cast<worker_value*>(w->c.generic.data);
}

int32_t worker_from_string(datum** params, exec_context* ctx) {
    program* prog = context_program(ctx);
    std::string name = name_text(params[0]);
    release_ref(params[0]);
    params[0] = make_worker_value(find_definition(prog, name), prog);
    return 0;
}

int32_t worker_do(datum** params, exec_context* ctx) {
    datum_ref w(params[0]);
    datum_ref list(params[1]);
    params[0] = params[1] = nullptr;
    worker_value* v = worker_value_of(w.get());
    if (!v || !v->def) return no_worker_error("Do@Worker");
    worker_def* def = v->def;
    std::vector<datum*> call(static_cast<size_t>(std::max<int32_t>(params_needed(def), 1)), nullptr);
    if (!gather_call_inputs(v, list.get(), def, call)) {
        // without its inputs the call can never run, and its caller never finish: the run ends here
        return fatal_error(-1, "Error: List passed to Do@Worker doesn't have enough entries for worker %s\n",
                           def->name);
    }
    release_ref(list.release());
    worker_def* ran = def;
    int32_t result = execute_def_sized(def, ctx->worker_num, ctx->instance, call.data(),
                                       static_cast<int32_t>(call.size()), list_done_callback, nullptr, &ran);
    if (result == 0) {
        int32_t size = static_cast<int32_t>(call.size());
        int32_t outputs = std::min<int32_t>(output_count(def), size);
        params[0] = list_of(call.data(), outputs, context_program(ctx));
        // a magic method has the counts of the first method of its name; the one it ran may give more outputs
        // than the List holds (Get FString@Net Client three, Get FString@File two), and they are let go here
        for (int32_t o = outputs; o < std::min<int32_t>(output_count(ran), size); ++o) {
            release_ref(call[o]);
            call[o] = nullptr;
        }
    }
    return result;
}

int32_t call_worker_from_host(datum* worker, datum* inputs, instance* host, int32_t worker_num) {
    hold_host_instance(host);
    datum* params[2] = {worker, inputs};
    exec_context ctx{worker_num, host, params, list_done_callback, nullptr};
    int32_t result = worker_do(params, &ctx);
    // a builtin handler's List has nowhere to go
    if (result == 0) release_ref(params[0]);
    return result;
}

void register_worker_company(program* prog) {
    company* worker = create_builtin_company(prog, "Worker", 3, 0);
    if (worker) worker->ops = &worker_datum_ops;
    register_rows(prog, WORKER_ROWS);
}

void register_program_company(program* prog) {
    create_builtin_company(prog, "Program", 5, 0);
    register_rows(prog, PROGRAM_ROWS);
}
