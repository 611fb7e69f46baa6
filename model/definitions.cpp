// Creating worker definitions: their slots in the deflist, their bodies, and their registration as methods.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "model/internal.h"
#include "model/program.h"
#include "model/worker_def.h"

namespace {

constexpr int32_t MAIN_SLOT = 0;

// The slot of the first block that the engine starts a program from.
worker_def* main_slot(program* prog) { return deflist_slot(prog->deflist, MAIN_SLOT); }

// The next free slot of last_deflist, chaining a new block when it is full. Slot 0 of the first block is kept
// free for Main.
worker_def* next_free_slot(program* prog, int32_t& index) {
    deflist_block* block = prog->last_deflist;
    if (block == prog->deflist && block->count == 0) block->count = 1;
    if (block->count >= block->capacity) {
        deflist_block* fresh = model_internal::new_deflist_block(DEFLIST_BLOCK_SLOTS);
        block->next = fresh;
        prog->last_deflist = fresh;
        block = fresh;
    }
    index = block->count;
    return deflist_slot(block, index);
}

custom_worker* new_body() {
    auto* body = static_cast<custom_worker*>(calloc(1, sizeof(custom_worker)));
    // calloc: a body is mostly capacity, and pages never written cost nothing
    body->worker_list = static_cast<worker_entry*>(calloc(BODY_MAX_ENTRIES, sizeof(worker_entry)));
    body->wire_list = static_cast<wire*>(calloc(BODY_LOOKUP_SLOTS, sizeof(wire)));
    body->output_wires = static_cast<int32_t*>(calloc(BODY_LOOKUP_SLOTS, sizeof(int32_t)));
    body->input_wires = static_cast<int32_t*>(calloc(BODY_LOOKUP_SLOTS, sizeof(int32_t)));
    body->dirty = 1;
    return body;
}


uint16_t clamp_count(int32_t count) {
    if (count < 0) return 0;
    if (count > UINT16_MAX) return UINT16_MAX;
    return static_cast<uint16_t>(count);
}

// A name "method@Company" makes the definition a method of the first company with exactly that name.
void register_as_method(program* prog, worker_def* def) {
    const char* at = strchr(def->name, '@');
    if (!at) return;
    company* owner = find_company_by_name(prog, at + 1);
    if (owner) add_method(owner, def);
}

}  // namespace

worker_def* create_worker(program* prog, const char* name, int32_t inputs, int32_t outputs, uint16_t type) {
    bool is_main = name && strcmp(name, "Main") == 0;
    int32_t index = MAIN_SLOT;
    // an earlier Main is replaced in place; its name and body are left alone, since calls may still point at them
    worker_def* def = is_main ? main_slot(prog) : next_free_slot(prog, index);
    deflist_block* block = is_main ? prog->deflist : prog->last_deflist;
    if (index >= block->count) block->count = index + 1;

    memset(def, 0, sizeof(worker_def));
    if ((type & TYPE_CUSTOM) && (type & TYPE_MASK) == 0) def->implementation.body = new_body();
    def->num_inputs = clamp_count(inputs);
    def->num_outputs = clamp_count(outputs);
    def->type = type;
    def->name = model_internal::heap_copy(name);
    def->input_types = model_internal::new_type_array(nullptr, 0, def->num_inputs);
    def->output_types = model_internal::new_type_array(nullptr, 0, def->num_outputs);
    def->num_uses = 0;
    def->uses = nullptr;
    def->flags = 0;
    def->program = prog;
    register_as_method(prog, def);
    return def;
}

// A type array is followed by the array it replaced: an engine thread may be reading the old one while a
// reflection builtin grows a running worker, so it stays reachable from the new one until the definition is freed.
namespace {

struct replaced_types {
    uint16_t* types;
    uint16_t count;
};

size_t replaced_offset(uint16_t count) {
    size_t bytes = count * sizeof(uint16_t);
    return (bytes + alignof(replaced_types) - 1) / alignof(replaced_types) * alignof(replaced_types);
}

}  // namespace

uint16_t* model_internal::new_type_array(uint16_t* old, uint16_t old_count, uint16_t count) {
    if (count == 0) return nullptr;
    auto* fresh = static_cast<uint16_t*>(calloc(1, replaced_offset(count) + sizeof(replaced_types)));
    if (old && old_count > 0) memcpy(fresh, old, std::min(old_count, count) * sizeof(uint16_t));
    replaced_types behind{old, old_count};
    memcpy(reinterpret_cast<char*>(fresh) + replaced_offset(count), &behind, sizeof behind);
    return fresh;
}

void model_internal::free_type_arrays(uint16_t* types, uint16_t count) {
    while (types) {
        replaced_types behind;
        memcpy(&behind, reinterpret_cast<char*>(types) + replaced_offset(count), sizeof behind);
        free(types);
        types = behind.types;
        count = behind.count;
    }
}
