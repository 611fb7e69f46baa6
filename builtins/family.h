#pragma once
// A row of a builtin family's table: what the registry creates, in order. A family's file ends with its rows.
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
// Creates the definitions of the rows in order, each with its function and input types.
void register_rows(program* prog, const builtin_row* rows, int32_t count);
