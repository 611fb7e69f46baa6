#pragma once
// Pieces of programs built with the model's operations, shared by the engine tests and the engine benchmarks
// (so this header needs no test framework).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "values/company_ids.h"
#include "engine/exec_context.h"
#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/pool.h"

// An owned Whole Number.
inline datum* whole(program* prog, int32_t value) {
    datum* d = new_datum_by_id(WHOLE_NUMBER_ID, UNION_INTEGERS, 0, prog);
    d->c.integers.num_a = value;
    d->c.integers.num_b = 0;
    return d;
}

// Split (1 in, 3 out), for Fibonacci: n >= 2 gives n - 1 and n - 2 on outputs 0 and 1; else n on output 2.
inline int32_t test_split(datum** params, exec_context* ctx) {
    int32_t n = params[0]->c.integers.num_a;
    release_ref(params[0]);
    program* prog = context_program(ctx);
    bool leaf = n < 2;
    params[0] = leaf ? nullptr : whole(prog, n - 1);
    params[1] = leaf ? nullptr : whole(prog, n - 2);
    params[2] = leaf ? whole(prog, n) : nullptr;
    return 0;
}

inline worker_def* def_named(program* prog, const char* name) {
    std::vector<char> text(name, name + strlen(name) + 1);
    worker_def* def = nullptr;
    find_worker(text.data(), nullptr, nullptr, prog, &def);
    return def;
}

inline worker_def* test_builtin(program* prog, const char* name, int32_t in, int32_t out, builtin_fn fn) {
    worker_def* def = create_worker(prog, name, in, out, 0);
    def->implementation.function = fn;
    return def;
}

// Every engine start resets the pool, which hands out the slots of its first block again. A program's constants
// are made before its run, so the first block is filled with slots nobody uses first: the constants then live in
// heap blocks, which a reset leaves alone.
inline void keep_constants_out_of_the_first_block() {
    init_datum_pool();
    for (int i = 0; i < DATUM_BLOCK_SLOTS; ++i) datum_alloc();
}

// A constant entry holding value (taken over).
inline int32_t add_value(worker_def* def, datum* value) {
    int32_t k = generic_add_to_def(def, "value", 1, ENTRY_CONSTANT, 0, 1, 0, 0);
    if (k < 0) abort();  // the body is full
    def->implementation.body->worker_list[k].value_index.constant = value;
    return k;
}

// Fib(n): Split n; Fib(n-1) + Fib(n-2) or n itself, into output 0. split is a Split builtin, plus the magic "+".
inline worker_def* build_fib(program* prog, worker_def* split, worker_def* plus) {
    worker_def* fib = create_worker(prog, "Fib", 1, 1, TYPE_CUSTOM);
    int32_t in = add_input(fib, "n", 0, 0, 0);
    int32_t s = add_worker_call(fib, split, 0, 0);
    int32_t a = add_worker_call(fib, fib, 0, 0);
    int32_t b = add_worker_call(fib, fib, 0, 0);
    int32_t p = add_worker_call(fib, plus, 0, 0);
    int32_t sum_out = add_output(fib, "r", 0, 0, 0);
    int32_t leaf_out = add_output(fib, "r", 0, 0, 0);
    add_wire(fib, in, 0, s, 0);
    add_wire(fib, s, 0, a, 0);
    add_wire(fib, s, 1, b, 0);
    add_wire(fib, a, 0, p, 0);
    add_wire(fib, b, 0, p, 1);
    add_wire(fib, p, 0, sum_out, 0);
    add_wire(fib, s, 2, leaf_out, 0);
    return fib;
}
