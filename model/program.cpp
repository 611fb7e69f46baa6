// The program record, its companies, and the layout of a company's rooms in an object's storage.
#include "model/program.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "model/internal.h"
#include "model/worker_def.h"

using model_internal::copy_cut_name;
using model_internal::heap_copy;

// A reference room holds a datum pointer, so it takes a pointer's width.
const int32_t room_build_sizes[13] = {
    0,                              // ROOM_NONE
    1,                              // ROOM_BYTE
    2,                              // ROOM_WORD
    4,                              // ROOM_LONG
    4,                              // ROOM_SINGLE
    8,                              // ROOM_DOUBLE
    -1,                             // ROOM_CSTRING
    -1,                             // ROOM_PSTRING
    -1,                             // ROOM_CSTRING_PTR
    -1,                             // ROOM_PSTRING_PTR
    -1,                             // ROOM_UNIMPLEMENTED
    static_cast<int32_t>(sizeof(void*)),  // ROOM_DATUM
    0,                              // ROOM_WORKER
};

deflist_block* model_internal::new_deflist_block(int32_t capacity) {
    auto* block = static_cast<deflist_block*>(calloc(1, sizeof(deflist_block)));
    block->capacity = capacity;
    // calloc: unused slots read as empty definitions (no name), and the console build's profile fields start at 0
    block->slots = static_cast<worker_def*>(calloc(static_cast<size_t>(capacity), sizeof(worker_def)));
    return block;
}

program* new_program(int32_t slots_per_block, int32_t company_capacity) {
    // A capacity of 0 would give a first block with no slot at all.
    if (slots_per_block < 1) slots_per_block = 1;
    if (company_capacity < 0) company_capacity = 0;
    auto* prog = static_cast<program*>(calloc(1, sizeof(program)));
    prog->deflist = model_internal::new_deflist_block(slots_per_block);
    prog->last_deflist = prog->deflist;
    // Sized once: create_company refuses a company when the array is full instead of moving it, so
    // pointers to companies stay valid until the program is freed.
    prog->companylist = static_cast<company*>(calloc(static_cast<size_t>(company_capacity), sizeof(company)));
    prog->num_companies = 0;
    prog->company_storage = company_capacity;
    return prog;
}

void model_internal::copy_cut_name(char* dest, const char* name) {
    // At most MAX_NAME_LENGTH characters are read, so dest needs one byte more than that for the
    // zero.
    size_t len = name ? strnlen(name, MAX_NAME_LENGTH) : 0;
    if (len > 0) memcpy(dest, name, len);
    dest[len] = '\0';
}

company* create_company(program* prog, const char* name, int32_t method_capacity, int32_t room_capacity,
                        int layout_flag) {
    if (prog->num_companies >= prog->company_storage) return nullptr;
    company* comp = &prog->companylist[prog->num_companies];
    memset(comp, 0, sizeof(company));
    copy_cut_name(comp->name, name);
    if (method_capacity > 0) {
        comp->methodlist = model_internal::new_method_list(nullptr, 0, 0, method_capacity);
        comp->method_storage = method_capacity;
    }
    if (room_capacity > 0) {
        comp->room_list = static_cast<room*>(calloc(static_cast<size_t>(room_capacity), sizeof(room)));
        comp->room_storage = room_capacity;
    }
    // The sign of build_size is what add_comp_room goes by later: from 0 up it places the rooms
    // itself, at -1 it stores the caller's offsets unchanged.
    comp->build_size = layout_flag ? 0 : -1;
    if (layout_flag) comp->ops = &object_datum_ops;
    // The id is the index in companylist, which lets company_at in model/lookup.cpp turn an id
    // into a record without a search.
    comp->type_id = static_cast<uint16_t>(prog->num_companies);
    // the record is whole before the count shows it
    std::atomic_ref(prog->num_companies).store(prog->num_companies + 1, std::memory_order_release);
    return comp;
}

// Gives 4, 6, 9, 13 from an empty list. Below 2 the half rounds down to 0, so a capacity of 1
// would never grow without the special case.
static int32_t grown_capacity(int32_t capacity) { return capacity < 2 ? 4 : capacity + capacity / 2; }

// Grows a list of `used` elements held in an array of `storage` elements when it is full.
template <class T>
static void grow_if_full(T*& list, int32_t used, int32_t& storage) {
    // The old array is freed at once, so pointers to its elements are stale after a call that
    // grows it. That suits rooms; method lists, which other threads may be reading, go through
    // new_method_list instead.
    if (used < storage) return;
    int32_t capacity = grown_capacity(storage);
    auto* fresh = static_cast<T*>(calloc(static_cast<size_t>(capacity), sizeof(T)));
    if (used > 0) memcpy(fresh, list, static_cast<size_t>(used) * sizeof(T));
    free(list);
    list = fresh;
    storage = capacity;
}

// A method list is followed by the list it replaced, which a thread may still be reading while the program runs:
// the old lists stay reachable from the newest one until the program is freed.
struct replaced_methods {
    worker_def** list;
    // Needed to find the record behind that older list in turn.
    int32_t capacity;
};

// capacity must be the one the list was allocated with, not the number of methods in use: the
// record starts right after the last slot.
static replaced_methods* replaced_behind(worker_def** list, int32_t capacity) {
    return reinterpret_cast<replaced_methods*>(list + capacity);
}

worker_def** model_internal::new_method_list(worker_def** old, int32_t old_capacity, int32_t used, int32_t capacity) {
    static_assert(alignof(replaced_methods) <= alignof(worker_def*));
    // With 8-byte pointers and a capacity of 4, that is 32 bytes of slots and 16 for the record,
    // 48 in all.
    size_t bytes = static_cast<size_t>(capacity) * sizeof(worker_def*) + sizeof(replaced_methods);
    auto* fresh = static_cast<worker_def**>(calloc(1, bytes));
    // A first list has null old: nothing is copied, and the null in its record is what ends the
    // walk in free_method_lists.
    if (old && used > 0) memcpy(fresh, old, static_cast<size_t>(used) * sizeof(worker_def*));
    *replaced_behind(fresh, capacity) = replaced_methods{old, old_capacity};
    return fresh;
}

void model_internal::free_method_lists(company* comp) {
    worker_def** list = comp->methodlist;
    int32_t capacity = comp->method_storage;
    while (list) {
        // Copied out before the free, because the record lies in the same allocation as the list.
        // Lists that grew from 4 to 6 to 9 slots are freed as 9, 6, 4. The definitions they point
        // to are not touched.
        replaced_methods behind = *replaced_behind(list, capacity);
        free(list);
        list = behind.list;
        capacity = behind.capacity;
    }
    comp->methodlist = nullptr;
    comp->method_storage = 0;
}

// Takes no lock, so calls for one company must not overlap: both would read the same count and
// fill the same slot.
int32_t add_method(company* comp, worker_def* def) {
    int32_t used = comp->num_methods;
    if (used >= comp->method_storage) {
        int32_t capacity = grown_capacity(comp->method_storage);
        worker_def** fresh = model_internal::new_method_list(comp->methodlist, comp->method_storage, used, capacity);
        // The new list already holds the old entries, so a reader that still has the old count
        // finds the same methods in either list.
        std::atomic_ref(comp->methodlist).store(fresh, std::memory_order_release);
        comp->method_storage = capacity;
    }
    // Readers do not look at this slot until the count below is raised.
    comp->methodlist[used] = def;
    std::atomic_ref(comp->num_methods).store(used + 1, std::memory_order_release);
    return used;
}

// A ROOM_WORKER room keeps an accessor definition in its offset fields, so lay_out_room must not
// assign an offset there.
static bool has_storage(int16_t room_type) { return room_type != ROOM_NONE && room_type != ROOM_WORKER; }

static int32_t room_size(int16_t room_type) {
    // Keeps the index within the 13 entries of the table; an unknown type counts as having no
    // size.
    if (room_type < 0 || room_type > ROOM_WORKER) return 0;
    return room_build_sizes[room_type];
}

// Rooms are packed in declaration order with no alignment; the room ends where its larger direction ends.
static void lay_out_room(company* comp, intptr_t& set_func, intptr_t& get_func, int16_t set_func_type,
                         int16_t get_func_type) {
    // An offset of -1 asks for the next free place; any other is kept, which lets a room overlay
    // an earlier one. build_size does not change between these two lines, so two directions that
    // both ask get the same offset.
    if (has_storage(set_func_type) && set_func == -1) set_func = comp->build_size;
    if (has_storage(get_func_type) && get_func == -1) get_func = comp->build_size;
    int32_t s = room_size(set_func_type);
    int32_t g = room_size(get_func_type);
    intptr_t end;
    // With build_size 8, a ROOM_LONG set and a ROOM_DOUBLE get, both at -1, start at 8; s is 4 and
    // g is 8, so the end is taken from the get: 16.
    if (s != 0 && s > g) {
        end = set_func + s;
    } else if (s != 0) {
        end = get_func + g;
    } else if (g != 0) {
        end = get_func + g;
    } else {
        return;
    }
    // Only ever raised: a ROOM_BYTE room placed at offset 0 of a 16-byte layout ends at 1 and
    // leaves 16.
    if (end > comp->build_size) comp->build_size = static_cast<int32_t>(end);
}

char* model_internal::heap_copy(const char* text) {
    size_t len = text ? strlen(text) : 0;
    auto* copy = static_cast<char*>(malloc(len + 1));
    if (len > 0) memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

int32_t add_comp_room(company* comp, const char* name, intptr_t set_func, intptr_t get_func, int16_t set_func_type,
                      int16_t get_func_type) {
    // Must run before the record is filled in, as it replaces offsets of -1 in these parameters.
    if (comp->build_size >= 0) lay_out_room(comp, set_func, get_func, set_func_type, get_func_type);
    grow_if_full(comp->room_list, comp->num_rooms, comp->room_storage);
    // Taken after the growth, which can move the list.
    room& r = comp->room_list[comp->num_rooms];
    r.name = heap_copy(name);
    r.set_func = set_func;
    r.get_func = get_func;
    r.set_func_type = set_func_type;
    r.get_func_type = get_func_type;
    return comp->num_rooms++;
}

company* find_company_by_name(program* prog, const char* name) {
    if (!name) return nullptr;
    int32_t count = published_company_count(prog);
    for (int32_t i = 0; i < count; ++i) {
        // Stored names were cut to MAX_NAME_LENGTH by create_company but name is compared whole,
        // so a longer one finds nothing.
        if (strcmp(prog->companylist[i].name, name) == 0) return &prog->companylist[i];
    }
    return nullptr;
}

worker_def* deflist_slot(deflist_block* block, int32_t i) { return &block->slots[i]; }

// An empty string still counts as a name; only null marks a free slot.
bool def_in_use(const worker_def* def) { return def->name != nullptr; }
