#pragma once
// Helpers shared by the files of the program model; not for use outside model/.
#include <cstdint>

#include "model/worker_def.h"

struct deflist_block;

namespace model_internal {

// A block of `capacity` empty definition slots, count 0, no next block.
deflist_block* new_deflist_block(int32_t capacity);
// Copies name (null reads as "") into dest, cut to MAX_NAME_LENGTH characters, with a terminating zero.
void copy_cut_name(char* dest, const char* name);
// A heap copy of text (null reads as "").
char* heap_copy(const char* text);

using entry_value = decltype(worker_entry::value_index);

// Everything a new body entry is made from.
struct entry_fields {
    const char* name;
    int32_t category;
    int32_t type;
    int32_t inputs;
    int32_t outputs;
    float x, y;
    entry_value value;  // zero unless the entry type gives it a meaning
    int32_t io_num;
};

// Appends an entry under the body's lock; returns its index, or BODY_FULL (no room, or no body).
int32_t append_entry(worker_def* def, const entry_fields& fields);

}  // namespace model_internal
