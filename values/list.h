#pragma once
// List: a block with the entry count and then `capacity` references (c.generic.len is the capacity). A List held
// once is changed in place; a shared one is copied first, so the other holders keep what they had.
#include <climits>
#include <cstdint>

#include "runtime/datum.h"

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
// The largest capacity whose block size still fits the 32-bit size that copy_datum takes.
constexpr int32_t LIST_MAX_CAPACITY = static_cast<int32_t>(
    (INT32_MAX - static_cast<int64_t>(sizeof(list_payload))) / static_cast<int64_t>(sizeof(datum*)));

extern const datum_ops list_datum_ops;

// The accessors borrow the List.
inline list_payload* list_payload_of(datum* list) { return static_cast<list_payload*>(list->c.generic.data); }
inline const list_payload* list_payload_of(const datum* list) {
    return static_cast<const list_payload*>(list->c.generic.data);
}
inline int32_t list_entry_count(const datum* list) { return list_payload_of(list)->num_entries; }
inline int32_t list_capacity(const datum* list) { return list->c.generic.len; }

// A new empty List of capacity 8 (the function of New@List). Owned reference.
datum* new_list(program* prog);
// Takes over list; returns a List only the caller holds, with room for at least `needed` entries. A List held
// once is regrown to exactly `needed` when it is too small; a shared one is copied with `copy_capacity` entries
// (at least `needed` and its entry count).
datum* own_list(datum* list, int32_t needed, int32_t copy_capacity);
// The function of Append@List; callable without an exec_context. params[0] List, params[1] the value (taken
// over); the resulting List is left in params[0].
int32_t list_append(datum** params, exec_context* ctx);
// The fatal report of a List method given an index past what a List can hold: releases the `count` inputs,
// leaves every output empty and returns the fatal code.
int32_t list_too_long_error(datum** params, int32_t count, const char* method, int64_t index);
