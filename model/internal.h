#pragma once
// Helpers shared by the files of the program model; not for use outside model/.
#include <cstdint>

#include "model/worker_def.h"

struct company;
struct deflist_block;

namespace model_internal {

// A block of `capacity` empty definition slots, count 0, no next block.
deflist_block* new_deflist_block(int32_t capacity);
// Copies name (null reads as "") into dest, cut to MAX_NAME_LENGTH characters, with a terminating zero.
void copy_cut_name(char* dest, const char* name);
// A method list of capacity slots holding the first used of old (old_capacity slots), which stays reachable
// behind the new one; null old for a company's first list.
worker_def** new_method_list(worker_def** old, int32_t old_capacity, int32_t used, int32_t capacity);
// Frees a company's method list and every list it replaced.
void free_method_lists(company* comp);
// A type array of count elements (null for none) holding the first old_count of old, which stays reachable behind
// the new one; null old for a definition's first array.
uint16_t* new_type_array(uint16_t* old, uint16_t old_count, uint16_t count);
// Frees a definition's type array of count elements and every array it replaced.
void free_type_arrays(uint16_t* types, uint16_t count);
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
