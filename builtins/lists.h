#pragma once
#include <cstdint>

struct datum;
struct program;
struct exec_context;
struct datum_ops;

// Payload of a List: the entry count, then `capacity` references (c.generic.len is the capacity in entries).
struct list_payload {
    int32_t num_entries;
    datum* entries[];  // entries 0 .. num_entries-1 in use, each owned or empty (null)
};
constexpr int32_t LIST_INITIAL_CAPACITY = 8;
// Bytes of a List block of the given capacity.
constexpr int64_t list_block_bytes(int32_t capacity) {
    return static_cast<int64_t>(sizeof(list_payload)) + static_cast<int64_t>(sizeof(datum*)) * capacity;
}

extern const datum_ops list_datum_ops;

// A new empty List of capacity 8 (the function of New@List). Owned reference.
datum* new_list(program* prog);
// The function of Append@List; callable without an exec_context. params[0] List, params[1] the value (taken
// over); the resulting List is left in params[0].
int32_t list_append(datum** params, exec_context* ctx);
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
