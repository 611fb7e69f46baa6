#pragma once
// The records every value points to: a company (a type) with its rooms and methods, and the program whose company
// array values are made in. model/ builds and fills them (model/program.h); values/ makes datums of them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct datum;
struct datum_ops;
struct deflist_block;
struct room;
struct worker_def;

constexpr int MAX_NAME_LENGTH = 255;  // longer company and entry names are cut to this

struct company {
    // First, so that the runtime reads it through a pointer to the company alone (datum.h, company_payload_ops).
    const datum_ops* ops;  // payload handling of a builtin family or of objects with rooms, or null
    char name[MAX_NAME_LENGTH + 1];
    worker_def** methodlist;  // null while method_storage is 0
    int32_t num_methods;
    int32_t method_storage;
    room* room_list;  // null while room_storage is 0
    int32_t num_rooms;
    int32_t room_storage;
    int32_t build_size;  // bytes of a new object; -1 when the builtin code defines the layout
    uint16_t type_id;    // index in the program's companylist
    // Values of this company made once for the program's life and shared by every holder (values/scalar.h):
    // the small Whole Numbers, or No and Yes. Null for other companies, and until the builtins make them.
    datum* shared_values;
};

static_assert(std::is_standard_layout_v<company> && offsetof(company, ops) == 0,
              "the runtime reads a company's ops as the first member of its record");

struct program {
    deflist_block* deflist;       // first block
    deflist_block* last_deflist;  // block that receives the next definition
    company* companylist;         // company_storage records, inline
    int32_t num_companies;
    int32_t company_storage;
    // A program made while another runs, before it has builtins of its own: the program whose companies its
    // values are made in meanwhile (the one that made it). Null for a loaded program.
    program* vocabulary;
};

// The companies as a reader on any thread sees them: a program that gets its builtins while it runs shows them
// all at once, by this count, once their records and methods are in place (see Add Builtins@Program).
inline int32_t published_company_count(const program* prog) {
    return std::atomic_ref(prog->num_companies).load(std::memory_order_acquire);
}

// The company with the given id in the same program as comp: a program's company array is one block in id order.
inline company* sibling_company(company* comp, uint16_t id) { return comp - comp->type_id + id; }

// The company with id type_id in which prog makes its values: its own, or for a program made at run time without
// the builtins, that of the program it borrows them from. Null when none has it.
company* value_company(program* prog, uint16_t type_id);

// value_company for a company that the builtins always give: a missing one is an internal error that ends the
// process.
company* value_company_of_builtin_searched(program* prog, uint16_t type_id);
// A loaded program has every builtin company itself: found in line, without the search through vocabularies.
inline company* value_company_of_builtin(program* prog, uint16_t type_id) {
    if (prog && type_id < published_company_count(prog)) return &prog->companylist[type_id];
    return value_company_of_builtin_searched(prog, type_id);
}

// new_datum with the company at position type_id of the program's company array. Returns an owned reference.
datum* new_datum_by_id(uint16_t type_id, uint8_t union_type, int32_t size, program* prog);
