#pragma once
// The Dictionary methods; the Dictionary itself, New, Index and Set are in values/dictionary.h.
#include <cstdint>

#include "values/dictionary.h"

struct datum;
struct program;
struct exec_context;

// The other methods; each takes over its inputs and leaves owned outputs (or empty ones) in params.
// Set@Dictionary: kvl_dict_set, and on a fatal error no output is left.
int32_t dict_set(datum** params, exec_context* ctx);
int32_t dict_swap(datum** params, exec_context* ctx);
int32_t dict_remove(datum** params, exec_context* ctx);
int32_t dict_length(datum** params, exec_context* ctx);
int32_t dict_new(datum** params, exec_context* ctx);
int32_t dict_first(datum** params, exec_context* ctx);
int32_t dict_next(datum** params, exec_context* ctx);

// Creates the Dictionary company and its methods, in registration order.
void register_dictionaries(program* prog);
