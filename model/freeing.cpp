/*
 * Tears a program down from the leaves up: constants and arrays of a body, then the definition
 * around it, then the blocks and companies. free_program walks the deflist chain and hands each
 * slot in use to free_definition, which passes a custom worker's body to free_body. Definition
 * records are part of their block's slot array, so they go with that array and not one by one.
 */
#include "model/freeing.h"

#include <cstdlib>

#include "model/internal.h"
#include "model/program.h"
#include "model/source_places.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "values/scalar.h"

void free_body(custom_worker* body) {
    for (int32_t i = 0; i < body->num_workers; ++i) {
        // value_index is read as a constant for this entry type alone. The references must go
        // before worker_list, which holds them.
        if (body->worker_list[i].type == ENTRY_CONSTANT) release_ref(body->worker_list[i].value_index.constant);
    }
    free(body->worker_list);
    free(body->wire_list);
    free(body->output_wires);
    free(body->input_wires);
    free(body);
}

void free_definition(worker_def* def) {
    if ((def->type & TYPE_CUSTOM) && (def->type & TYPE_MASK) == 0 && def->implementation.body)
        free_body(def->implementation.body);
    for (int32_t u = 0; u < def->num_uses; ++u) free(def->uses[u]);
    free(def->uses);
    free(def->name);
    model_internal::free_type_arrays(def->input_types, def->num_inputs);
    model_internal::free_type_arrays(def->output_types, def->num_outputs);
    forget_source_places(def);
}

void free_program(program* prog) {
    for (deflist_block* block = prog->deflist; block;) {
        for (int32_t i = 0; i < block->count; ++i) {
            worker_def* def = deflist_slot(block, i);
            if (def_in_use(def)) free_definition(def);
        }
        // Read before the block that holds it is freed.
        deflist_block* next = block->next;
        free(block->slots);
        free(block);
        block = next;
    }
    for (int32_t c = 0; c < prog->num_companies; ++c) {
        company& comp = prog->companylist[c];
        for (int32_t r = 0; r < comp.num_rooms; ++r) free(comp.room_list[r].name);
        free(comp.room_list);
        model_internal::free_method_lists(&comp);
        free_shared_values(&comp);
    }
    free(prog->companylist);
    free(prog);
}
