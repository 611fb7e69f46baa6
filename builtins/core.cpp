// The general builtin workers: printing, reading a line, branching, building objects, asking a value's company,
// creating global stores, ending and waiting. The magic methods are rows without a function; the engine resolves
// them by the company of input 0.
#include "builtins/core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builtins/family.h"
#include "engine/exec_context.h"
#include "engine/instance.h"
#include "engine/invoke.h"
#include "engine/profile.h"
#include "engine/scheduler.h"
#include "engine/side_threads.h"
#include "engine/stores.h"
#include "model/program.h"
#include "platform/standard_input.h"
#include "platform/thread.h"
#include "runtime/datum.h"
#include "runtime/random.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/dictionary.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

// How reading one line of standard input ended.
enum class line_read { LINE, END, TOO_LONG };

// The growing text of one line: a heap block that becomes the String's own block, so a long line is never held
// twice. realloc can often extend a big block where it lies.
struct line_buffer {
    char* bytes = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    ~line_buffer() { free(bytes); }
    void push(char c) {
        if (size == capacity) {
            size_t grown = capacity ? std::min(capacity * 2, MAX_LINE_BLOCK) : 256;
            auto* block = static_cast<char*>(realloc(bytes, grown));
            if (!block) heap_exhausted();
            bytes = block;
            capacity = grown;
        }
        bytes[size++] = c;
    }
    // a String's text, a "\r" that is dropped, and the closing zero
    static constexpr size_t MAX_LINE_BLOCK = static_cast<size_t>(STRING_MAX_LENGTH) + 2;
};

// Reads one line of standard input into line, without its line end (a "\r" before the "\n" is dropped too). A line
// longer than a String can hold is TOO_LONG; the rest of it stays unread. END at the end of input when no character
// was read.
line_read read_line_text(line_buffer& line) {
    bool got_any = false;
    bool too_long = false;
    flockfile(stdin);  // two Get Input calls at once each get whole lines
    for (;;) {
        int c = getc_unlocked(stdin);
        if (c == EOF) break;
        got_any = true;
        if (c == '\n') break;
        if (line.size + 1 == line_buffer::MAX_LINE_BLOCK) {
            too_long = true;
            break;
        }
        line.push(static_cast<char>(c));
    }
    funlockfile(stdin);
    if (!got_any) return line_read::END;
    if (line.size > 0 && line.bytes[line.size - 1] == '\r') --line.size;
    if (too_long || line.size > static_cast<size_t>(STRING_MAX_LENGTH)) return line_read::TOO_LONG;
    return line_read::LINE;
}

// A new String (an owned reference) that takes over the text of a line read.
datum* string_of_line(company* string_comp, line_buffer& line) {
    line.push(0);
    datum* s = new_datum(string_comp, UNION_GENERIC, 0);
    s->c.generic.data = line.bytes;
    datum_set_len(s, static_cast<int32_t>(line.size));  // the closing zero counts
    line.bytes = nullptr;
    return s;
}

int32_t line_too_long() {
    return fatal_error(-1, "Error: Worker Get Input read a line longer than the %lld bytes a String can hold\n",
                       static_cast<long long>(STRING_MAX_LENGTH));
}

// A Get Input call whose read runs on a thread of its own, so that the engine's only worker thread goes on with the
// calls a listener brings meanwhile. The thread joins the engine as a side thread and holds the count of the call
// in its instance, so the run cannot end under it; it finishes the call with the line read (or empty at the end of
// input) unless a stop came first. A read of standard input cannot be woken: a stop while it waits marks the reader
// stopped and takes it off the engine's list at once, and the line it reads later is dropped, never delivered.
enum class reader_state : int32_t { WAITING, DELIVERING, STOPPED };

struct input_reader {
    side_thread side;
    std::atomic<reader_state> state{reader_state::WAITING};
    int32_t worker_num;  // the Get Input entry in inst's body
    instance* inst;      // whose call the reader finishes
    company* string_comp;
};

// The stop's wake: a reader still waiting is stopped and done with the engine; one that is delivering leaves the
// list itself once its delivery is over.
bool stop_input_reader(void* arg) {
    auto* r = static_cast<input_reader*>(arg);
    reader_state waiting = reader_state::WAITING;
    return r->state.compare_exchange_strong(waiting, reader_state::STOPPED, std::memory_order_seq_cst);
}

void input_reader_thread(void* arg) {
    auto* r = static_cast<input_reader*>(arg);
    line_buffer line;
    line_read read = read_line_text(line);
    reader_state waiting = reader_state::WAITING;
    // A call that never finishes (a stop came first, or the line was too long) keeps its instance's count for good.
    // Leaving the list waits for a stop that is still looking at the record (it takes the list's mutex); the stop
    // took a stopped reader off the list already, and the run may be over: nothing else of the engine is touched.
    if (!r->state.compare_exchange_strong(waiting, reader_state::DELIVERING, std::memory_order_seq_cst)) {
        side_thread_leave(&r->side);
        delete r;
        return;
    }
    if (read == line_read::TOO_LONG) {
        line_too_long();
        side_thread_leave(&r->side);
        delete r;
        return;
    }
    datum* outputs[1] = {read == line_read::LINE ? string_of_line(r->string_comp, line) : nullptr};
    process_outputs_n(outputs, 1, r->worker_num, r->inst);
    cleanup_check(r->worker_num, r->inst);
    flush_thread_profile();  // the instances that ended here, before the run's end can print the table
    side_thread_leave(&r->side);
    delete r;
}

// Starts a reader for the Get Input call of ctx, which then finishes from there. False when none started: the
// engine is stopping or no thread could be made.
bool read_input_aside(exec_context* ctx, company* string_comp) {
    auto* r = new input_reader{{stop_input_reader, nullptr, nullptr}, {}, ctx->worker_num, ctx->instance, string_comp};
    r->side.arg = r;
    if (!side_thread_join(&r->side)) {
        delete r;
        return false;
    }
    if (!platform_thread_start(input_reader_thread, r)) {
        side_thread_leave(&r->side);
        delete r;
        return false;
    }
    return true;
}

}  // namespace

// Takes over the String in params[0]; output 0 is a new Yes.
int32_t builtin_print(datum** params, exec_context* ctx) {
    std::string line(string_c_text(params[0]));
    line.push_back('\n');
    // one locked write and a flush per line: lines of different threads never mix, and each line reaches a pipe
    // at once, also when the process is ended from outside later
    flockfile(stdout);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    funlockfile(stdout);
    release_ref(params[0]);
    params[0] = new_yes_no(true, context_program(ctx));
    return 0;
}

// No inputs; output 0 is a new Whole Number with the next 32 bits of the generator.
int32_t builtin_random(datum** params, exec_context* ctx) {
    params[0] = new_whole_number(static_cast<int32_t>(next_random()), context_program(ctx));
    return 0;
}

// Takes over the company name in params[0]; output 0 is a new zeroed object, or empty.
int32_t builtin_build(datum** params, exec_context* ctx) {
    std::string name(string_c_text(params[0]));
    release_ref(params[0]);
    params[0] = nullptr;
    company* comp = find_company_by_name(context_program(ctx), name.c_str());
    if (comp && comp->build_size > 0) {
        datum* object = new_datum(comp, UNION_GENERIC, comp->build_size);
        std::memset(object->c.generic.data, 0, static_cast<size_t>(comp->build_size));
        params[0] = object;
    }
    return 0;
}

// Takes over params[0]; no outputs.
int32_t builtin_end(datum** params, exec_context*) {
    release_ref(params[0]);
    params[0] = nullptr;
    stop_engine();
    return 0;
}

namespace {

// How long a Get Input on the only worker thread waits for input that has not come before it lets the calls that
// wait go on: input that a program's feeder writes at once is read on the thread, in the queue's order.
constexpr auto INPUT_LATE = std::chrono::milliseconds(100);

// Whether the read of a Get Input call goes to a thread of its own: with one worker thread, while a side thread
// that brings calls (a listener) runs, or when other calls wait and the input is late. Otherwise the call reads on
// its thread, and the order of calls is the queue's.
bool reads_aside(exec_context* ctx) {
    if (!ctx->instance || several_worker_threads()) return false;
    if (side_threads_running()) return true;
    return calls_waiting() && !platform_input_ready(INPUT_LATE);
}

}  // namespace

// No inputs; output 0 is a new String with the line read, or empty at the end of input. When the read goes to a
// thread of its own, the call finishes from there.
int32_t builtin_get_input(datum** params, exec_context* ctx) {
    params[0] = nullptr;
    company* string_comp = &context_program(ctx)->companylist[STRING_ID];
    if (reads_aside(ctx) && read_input_aside(ctx, string_comp)) {
        return CALL_GOES_ON;
    }
    line_buffer line;
    line_read read = read_line_text(line);
    if (read == line_read::TOO_LONG) return line_too_long();
    if (read == line_read::LINE) params[0] = string_of_line(string_comp, line);
    return 0;
}

// Passes the Yes No in params[0] on output 0 when it is Yes, on output 1 when it is No.
int32_t builtin_if(datum** params, exec_context*) {
    datum* flag = params[0];
    bool yes = flag && flag->c.integers.num_a != 0;
    params[0] = yes ? flag : nullptr;
    params[1] = yes ? nullptr : flag;
    return 0;
}

// Takes over params[0]; output 0 is a new String with its company's name.
int32_t builtin_type_of(datum** params, exec_context* ctx) {
    datum* value = params[0];
    params[0] = make_string(value->company->name, -1, context_program(ctx));
    release_ref(value);
    return 0;
}

// Takes over the store name in params[0]; registers a new empty store of that name. No outputs.
int32_t builtin_init_store(datum** params, exec_context* ctx) {
    program* prog = context_program(ctx);
    datum* name = params[0];
    params[0] = nullptr;
    datum* store = new_datum_by_id(GLOBAL_STORE_ID, UNION_GENERIC, sizeof(global_store_payload), prog);
    auto* payload = static_cast<global_store_payload*>(store->c.generic.data);
    payload->name = add_ref(name);
    payload->variables = new_dictionary(prog);
    register_store(name, store, prog);
    return 0;
}

// Never finishes: keeps the calling instance, and so the program, alive until End.
int32_t builtin_wait_forever(datum**, exec_context*) { return 1; }

namespace {

constexpr builtin_row CORE_ROWS[] = {
    {"Print", 1, 1, 0, builtin_print, {STRING_ID}},
    {"Random", 0, 1, 0, builtin_random, {}},
    {"Build", 1, 1, 0, builtin_build, {STRING_ID}},
    {"End", 1, 0, 0, builtin_end, {ANY_TYPE_ID}},
    {"Append", 2, 1, TYPE_MAGIC, nullptr, {}},
    {"+", 2, 1, TYPE_MAGIC, nullptr, {}},
    {"-", 2, 1, TYPE_MAGIC, nullptr, {}},
    {"*", 2, 1, TYPE_MAGIC, nullptr, {}},
    {"/", 2, 1, TYPE_MAGIC, nullptr, {}},
    {">", 2, 1, TYPE_MAGIC, nullptr, {}},
    {"<", 2, 1, TYPE_MAGIC, nullptr, {}},
    {"=", 2, 1, TYPE_MAGIC, nullptr, {}},
    {"Get Input", 0, 1, 0, builtin_get_input, {}},
    {"If", 1, 2, 0, builtin_if, {YES_NO_ID}},
    {"Type Of", 1, 1, 0, builtin_type_of, {ANY_TYPE_ID}},
    {"Init Store", 1, 0, 0, builtin_init_store, {STRING_ID}},
    {"Wait Forever", 0, 0, 0, builtin_wait_forever, {}},
};

}  // namespace

void register_core_workers(program* prog) {
    create_builtin_company(prog, "Any Type", 0, 0);
    create_builtin_company(prog, "Yes No", 0, 0);
    register_rows(prog, CORE_ROWS);
    for_each_def(prog, [](worker_def* def) {
        if (!(def->type & TYPE_CUSTOM) && def->implementation.function == builtin_if) def->flags |= FLAG_BRANCH;
    });
}

void register_global_store(program* prog) {
    company* store = create_builtin_company(prog, "Global Store", 0, 0);
    store->ops = &global_store_datum_ops;
}
