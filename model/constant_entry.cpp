// Constant entries. Kept apart from the other adders so that code which never adds a constant does not need the
// constant parser.
#include "model/internal.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "values/constants.h"

int32_t add_constant(worker_def* def, const char* text, float x, float y) {
    // made before the body's lock is taken: a bad literal ends the load from inside make_constant
    datum* value = make_constant(text, -1, def->program);
    model_internal::entry_fields f{text, 1, ENTRY_CONSTANT, 0, 1, x, y, {}, 0};
    f.value.constant = value;  // the entry takes over the constant's one reference
    int32_t index = model_internal::append_entry(def, f);
    if (index < 0) release_ref(value);
    return index;
}

int32_t add_constant_datum(worker_def* def, const char* name, datum* value, float x, float y) {
    model_internal::entry_fields f{name, 1, ENTRY_CONSTANT, 0, 1, x, y, {}, 0};
    f.value.constant = value;
    int32_t index = model_internal::append_entry(def, f);
    if (index < 0) release_ref(value);
    return index;
}
