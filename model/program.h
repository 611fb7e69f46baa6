#pragma once
// The loaded program: its worker definitions in a chain of deflist blocks, and its companies (types) with their
// rooms (fields) and methods. The company and program records themselves are in values/company.h.
#include <atomic>
#include <cstdint>

#include "values/company.h"

struct datum_ops;
struct worker_def;

constexpr int DEFLIST_BLOCK_SLOTS = 100;
constexpr int PROGRAM_COMPANY_CAPACITY = 40;

// Room types: how a room is stored in an object and read or written.
constexpr int16_t ROOM_NONE = 0;
constexpr int16_t ROOM_BYTE = 1;
constexpr int16_t ROOM_WORD = 2;
constexpr int16_t ROOM_LONG = 3;
constexpr int16_t ROOM_SINGLE = 4;
constexpr int16_t ROOM_DOUBLE = 5;
constexpr int16_t ROOM_CSTRING = 6;
constexpr int16_t ROOM_PSTRING = 7;
constexpr int16_t ROOM_CSTRING_PTR = 8;
constexpr int16_t ROOM_PSTRING_PTR = 9;
constexpr int16_t ROOM_UNIMPLEMENTED = 10;
constexpr int16_t ROOM_DATUM = 11;
constexpr int16_t ROOM_WORKER = 12;

// The payload hooks of an object of a company with rooms (the references its rooms hold); create_company gives
// them to every company that lays out rooms.
extern const datum_ops object_datum_ops;

// Storage bytes by room type; a reference room holds a pointer, so it is pointer-sized.
extern const int32_t room_build_sizes[13];

struct room {
    char* name;             // heap copy
    intptr_t set_func;      // byte offset written by a set; ROOM_WORKER: the accessor worker_def
    intptr_t get_func;      // byte offset read by a get; ROOM_WORKER: the accessor worker_def
    int16_t set_func_type;  // room type used when writing
    int16_t get_func_type;  // room type used when reading
};

struct deflist_block {
    int32_t count;     // slots in use
    int32_t capacity;  // DEFLIST_BLOCK_SLOTS
    deflist_block* next;
    worker_def* slots;  // capacity definitions; they never move
};


program* new_program(int32_t slots_per_block, int32_t company_capacity);
// Slot i of a block, and whether a slot holds a definition (slot 0 stays empty until Main is created).
worker_def* deflist_slot(deflist_block* block, int32_t i);
bool def_in_use(const worker_def* def);
// Takes the next company slot; returns null when the program already holds company_storage companies.
// layout_flag non-zero: rooms are laid out by add_comp_room (build_size starts at 0); zero: build_size -1.
company* create_company(program* prog, const char* name, int32_t method_capacity, int32_t room_capacity,
                        int layout_flag);
// Appends a method. Threads may search the list meanwhile (a worker created at run time can be a method): the new
// entry is in place before the count that shows it, and a list that grows leaves the old one readable.
int32_t add_method(company* comp, worker_def* def);
// The methods as a reader on any thread sees them: read the count first, then the list.
inline int32_t published_method_count(const company* comp) {
    return std::atomic_ref(comp->num_methods).load(std::memory_order_acquire);
}
inline worker_def* const* published_methods(const company* comp) {
    return std::atomic_ref(comp->methodlist).load(std::memory_order_acquire);
}
int32_t add_comp_room(company* comp, const char* name, intptr_t set_func, intptr_t get_func, int16_t set_func_type,
                      int16_t get_func_type);

// The company with an exactly equal name, first in id order, or null.
company* find_company_by_name(program* prog, const char* name);

// Calls fn(worker_def*) for every definition in deflist order: the blocks from the first, each block's slots in
// use from 0. A slot that holds no definition (slot 0 while the program has no Main) is skipped.
template <class Fn>
void for_each_def(program* prog, Fn&& fn) {
    for (deflist_block* block = prog->deflist; block; block = block->next) {
        for (int32_t i = 0; i < block->count; ++i) {
            worker_def* def = deflist_slot(block, i);
            if (def_in_use(def)) fn(def);
        }
    }
}
