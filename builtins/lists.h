#pragma once
// The List methods; the List itself, New and Append are in values/list.h.
#include <cstdint>

#include "values/list.h"

struct datum;
struct exec_context;

// The function of Set@List.
int32_t kvl_list_set(datum** params, exec_context* ctx);

// The List methods; each takes over its inputs and leaves owned outputs (or empty ones) in params. An index
// outside the range a method defines is a fatal run-time error that names the method, the index and the length.
int32_t list_new(datum** params, exec_context* ctx);
int32_t list_length(datum** params, exec_context* ctx);
int32_t list_index(datum** params, exec_context* ctx);
int32_t list_insert(datum** params, exec_context* ctx);
int32_t list_remove(datum** params, exec_context* ctx);
int32_t list_swap(datum** params, exec_context* ctx);
int32_t list_first(datum** params, exec_context* ctx);
int32_t list_next(datum** params, exec_context* ctx);
