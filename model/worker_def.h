#pragma once
// Worker definitions, and the body of a worker written in the language: entries joined by wires.
#include <cstdint>

#include "runtime/spin_lock.h"

struct datum;
struct program;
struct worker_def;
struct exec_context;
struct custom_worker;

// A builtin worker: takes over the inputs in params[0..inputs-1], leaves owned outputs (or null, an output that
// does not fire) in params[0..outputs-1]. Returns 0 done now, 1 finishes later (or never), negative fatal.
using builtin_fn = int32_t (*)(datum** params, exec_context* ctx);

constexpr uint16_t TYPE_CUSTOM = 0x8000;     // bit 15 of worker_def.type: a worker written in the language
constexpr uint16_t TYPE_MASK = 0x00FF;       // low byte of worker_def.type
constexpr uint16_t TYPE_MAGIC = 1;           // low byte 1: resolved at each call by input 0's company
constexpr uint16_t FLAG_WRITES_GLOBAL = 0x8000;  // worker_def.flags: the body writes a global store variable
// worker_def.flags: the builtin If, which passes its Yes No on output 0 when it is Yes and on output 1 when it is No;
// a run on one thread does that in line
constexpr uint16_t FLAG_BRANCH = 0x4000;
// worker_def.flags, its low 4 bits: a Whole Number method whose work (values/scalar.h) a run on one thread does in
// line when its entry's dispatch cache holds it, or 0
constexpr uint16_t FLAG_IN_LINE_MASK = 0x000F;
constexpr uint16_t IN_LINE_WHOLE_ADD = 1;
constexpr uint16_t IN_LINE_WHOLE_SUBTRACT = 2;
constexpr uint16_t IN_LINE_WHOLE_LESS = 3;

constexpr int32_t BODY_MAX_ENTRIES = 1024;
constexpr int32_t BODY_MAX_WIRES = 2047;         // the lookup lists hold every wire once plus an end mark
constexpr int32_t BODY_LOOKUP_SLOTS = 2048;

struct worker_def {
    union {
        builtin_fn function;   // builtin worker
        custom_worker* body;   // custom worker
    } implementation;
    char* name;              // heap copy; for a method: method name, "@", company name
    int32_t num_uses;        // global stores named in the uses list
    char** uses;             // the store names, in the order written
    uint16_t num_outputs;
    uint16_t num_inputs;
    uint16_t* input_types;   // company id required per input (0 = Any Type); null when num_inputs is 0
    uint16_t* output_types;  // null when num_outputs is 0
    uint16_t type;           // TYPE_CUSTOM bit, low byte 0 ordinary or TYPE_MAGIC
    uint16_t flags;          // FLAG_WRITES_GLOBAL
    struct program* program;
#if !KAROVEL_WINDOWED
    // console build: timing of completed calls, cleared at engine start
    int32_t profile_count;
    int64_t profile_total;  // performance-counter ticks
    int64_t profile_worst;
    spin_lock profile_lock;
#endif
};

// Entry types of a body.
constexpr int32_t ENTRY_CONSTANT = 0;    // 0 in, 1 out: the constant datum
constexpr int32_t ENTRY_LOCAL = 1;       // 1 in, 1 out: a named local value
constexpr int32_t ENTRY_CALL = 2;        // the callee's counts
constexpr int32_t ENTRY_INPUT = 3;       // 0 in, 1 out: input io_num of the running worker
constexpr int32_t ENTRY_OUTPUT = 4;      // 1 in, 0 out: sets output io_num
constexpr int32_t ENTRY_SET_ROOM = 5;    // 2 in, 1 out
constexpr int32_t ENTRY_GET_ROOM = 6;    // 1 in, 1 out
constexpr int32_t ENTRY_SET_GLOBAL = 7;  // 1 in, 0 out
constexpr int32_t ENTRY_GET_GLOBAL = 8;  // 0 in, 1 out

struct worker_entry {
    float x, y;     // position in a drawing of the graph
    float width;    // (length of the name + 0.5) * 0.2
    float height;   // 0.25
    int32_t type;   // ENTRY_...
    int32_t category;  // 2 for a call, 1 otherwise
    int32_t num_outputs;
    int32_t num_inputs;  // not counting the control input -1
    char name[256];      // at most 255 characters
    int32_t input_wire_start;   // index in input_wires of the first incoming wire
    int32_t output_wire_start;  // index in output_wires of the first outgoing wire
    union {
        datum* constant;     // ENTRY_CONSTANT: holds one reference
        worker_def* callee;  // ENTRY_CALL
        int32_t store;       // global entries: index in the uses list, -1 searches every store
        intptr_t raw;        // 0 for the other types
    } value_index;
    int32_t io_num;  // input/output number; global entries: offset of the variable name (after "::")
    uint16_t cache_company;  // dispatch cache: company id that the cached method requires for input 0
    worker_def* cache_def;   // dispatch cache: method found by the last call, or null
    spin_lock cache_lock;    // guards the two cache fields
    int16_t null_input;      // 1 when a control wire enters input -1
};

struct wire {
    int32_t from;    // entry whose output the wire leaves
    int32_t to;      // entry whose input the wire enters
    int32_t output;  // output number on `from`
    int32_t input;   // input number on `to`; -1 is the control input
};

struct body_layout;  // the engine's form of a body, which it runs instances from

struct custom_worker {
    worker_entry* worker_list;  // BODY_MAX_ENTRIES entries; an entry's index is its identity in wires
    int32_t num_workers;
    wire* wire_list;            // BODY_LOOKUP_SLOTS wires
    int32_t num_wires;
    int32_t* output_wires;      // wire indices grouped by the entry they leave, then -1
    int32_t* input_wires;       // wire indices grouped by the entry they enter, then -1
    spin_lock lock;             // guards every change to the lists and the rebuild of the lookup lists
    int16_t dirty;              // 1 after a change; 0 once the lookup lists match the wires
    // The engine's layout of the body as it was when dirty was last cleared, or null before the first one: written
    // and read by the engine alone, through std::atomic_ref.
    const body_layout* layout;
};

// Creates a definition: "Main" always takes slot 0 of the first block; others the next slot. A type with
// TYPE_CUSTOM and low byte 0 gets an empty body. A name holding "@" attaches it to the company named after it.
worker_def* create_worker(program* prog, const char* name, int32_t inputs, int32_t outputs, uint16_t type);

// Body capacity errors: the adders return BODY_FULL instead of an index when the body has no room left (or the
// definition has no body), and change nothing.
constexpr int32_t BODY_FULL = -1000;
// An adder given what it cannot add (no callee; an input or output number below 0 or above 65534) returns
// BAD_ARGUMENT and changes nothing.
constexpr int32_t BAD_ARGUMENT = -1001;

int32_t generic_add_to_def(worker_def* def, const char* name, int32_t category, int32_t entry_type, int32_t inputs,
                           int32_t outputs, float x, float y);
int32_t add_worker_call(worker_def* def, worker_def* callee, float x, float y);
int32_t add_get_room(worker_def* def, const char* name, float x, float y);
int32_t add_set_room(worker_def* def, const char* name, float x, float y);
int32_t add_global_get(worker_def* def, const char* name, float x, float y);
int32_t add_global_set(worker_def* def, const char* name, float x, float y);
int32_t find_local(worker_def* def, const char* name);
int32_t add_local(worker_def* def, const char* name, float x, float y);
int32_t add_constant(worker_def* def, const char* text, float x, float y);
// An ENTRY_CONSTANT named name that holds value (taken over; released when nothing was added). The entry is whole
// when it appears, so an instance made meanwhile never sees it without its value.
int32_t add_constant_datum(worker_def* def, const char* name, datum* value, float x, float y);
int32_t add_input(worker_def* def, const char* name, int32_t n, float x, float y);
int32_t add_input_by_name(worker_def* def, const char* name, float x, float y);
int32_t add_output(worker_def* def, const char* name, int32_t n, float x, float y);
int32_t add_output_by_name(worker_def* def, const char* name, float x, float y);
int32_t find_output(worker_def* def, const char* name, float x, float y);
// Appends a wire; returns its index or BODY_FULL.
int32_t add_wire(worker_def* def, int32_t from, int32_t output, int32_t to, int32_t input);
// add_wire for wires made at run time: BAD_ARGUMENT unless both entries exist, the output is one of from's and the
// input one of to's or its control input (-1), which then makes to wait for it.
int32_t add_checked_wire(worker_def* def, int32_t from, int32_t output, int32_t to, int32_t input);
