#pragma once
// A row of a builtin family's table: what the registry creates, in order. A family's file ends with its rows.
#include <cstddef>
#include <cstdint>

#include "model/worker_def.h"

struct builtin_row {
    const char* name;
    int32_t num_inputs;
    int32_t num_outputs;
    uint16_t type;         // 0 ordinary, TYPE_MAGIC for a magic method
    builtin_fn function;   // null for a magic method, or while the family's function is not there yet
    uint16_t input_types[5];  // required company id per input; 0 = Any Type
};

struct program;
struct company;
struct datum;
struct exec_context;

// Creates the definitions of the rows in order, each with its function and input types. An ordinary row whose
// function is still null gets a stand-in that reports the worker as not available, so a call never jumps to null.
void register_rows(program* prog, const builtin_row* rows, int32_t count);
// register_rows for a family's whole table: `register_rows(prog, LIST_ROWS)`.
template <size_t N>
void register_rows(program* prog, const builtin_row (&rows)[N]) {
    register_rows(prog, rows, static_cast<int32_t>(N));
}

// The fatal-error convention for a call given an argument it cannot work with: releases the `count` inputs
// (taken over), leaves every output empty, reports the formatted text and stops the engine; returns -1, so a
// worker can `return report_bad_argument(params, 2, "Error: ...\n", ...)`.
int32_t report_bad_argument(datum** params, int32_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Creates a builtin company: zero layout flag, so it has no build size and Build never makes one.
company* create_builtin_company(program* prog, const char* name, int32_t method_capacity, int32_t room_capacity);

// The report of a worker whose function is not in this version: releases the `count` inputs, leaves every output
// empty and returns the fatal code.
int32_t report_unavailable_worker(const char* name, datum** params, int32_t count);

// A compile-time worker name, so that each stand-in row gets a function of its own that knows what it stands for.
template <int N>
struct worker_name {
    char text[N];
    constexpr worker_name(const char (&s)[N]) {
        for (int i = 0; i < N; ++i) text[i] = s[i];
    }
};

// The function of a row whose worker is not in this version yet: a fatal report that names it.
template <worker_name NAME, int32_t INPUTS>
int32_t unavailable_worker(datum** params, exec_context*) {
    return report_unavailable_worker(NAME.text, params, INPUTS);
}

// A row of a worker that is not in this version yet: `UNAVAILABLE_ROW("Length@File", 1, 1, {FILE_ID})`.
#define UNAVAILABLE_ROW(name, inputs, outputs, ...) \
    builtin_row { name, inputs, outputs, 0, unavailable_worker<name, inputs>, __VA_ARGS__ }

// The registration function of each family, in the order initpredefworkers calls them. Each creates its
// companies and then its rows.
void register_core_workers(program* prog);   // Any Type, Yes No and the general workers
void register_strings(program* prog);
void register_whole_numbers(program* prog);
void register_real_numbers(program* prog);
void register_lists(program* prog);
void register_files(program* prog);
void register_worker_company(program* prog);
#if KAROVEL_WINDOWED
void register_windows(program* prog);
#endif
void register_network(program* prog);        // Net Client, its methods, Listen on Port
void register_global_store(program* prog);
void register_program_company(program* prog);
