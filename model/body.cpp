// Adding entries and wires to the body of a custom worker.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "model/internal.h"
#include "model/load_error.h"
#include "model/program.h"
#include "model/worker_def.h"

using model_internal::entry_fields;
using model_internal::entry_value;

namespace {

constexpr int32_t CATEGORY_CALL = 2;
constexpr int32_t CATEGORY_OTHER = 1;
constexpr int32_t MAX_IO_NUMBER = UINT16_MAX - 1;  // the counts are 16-bit, and hold the number + 1

custom_worker* body_of(worker_def* def) {
    if (!(def->type & TYPE_CUSTOM) || (def->type & TYPE_MASK) != 0) return nullptr;
    return def->implementation.body;
}

// An entry's stored text is cut to MAX_NAME_LENGTH, so a name is compared in that same cut form.
bool stored_name_equals(const char* stored, const char* name) {
    return strncmp(stored, name ? name : "", MAX_NAME_LENGTH) == 0;
}

entry_value no_value() {
    entry_value v;
    v.raw = 0;
    return v;
}

entry_fields plain_entry(const char* name, int32_t type, int32_t inputs, int32_t outputs, float x, float y) {
    return entry_fields{name, CATEGORY_OTHER, type, inputs, outputs, x, y, no_value(), 0};
}

// Body lock held.
int32_t append_locked(custom_worker* body, const entry_fields& f) {
    if (body->num_workers >= BODY_MAX_ENTRIES) return BODY_FULL;
    int32_t index = body->num_workers;
    worker_entry& e = body->worker_list[index];
    memset(&e, 0, sizeof(worker_entry));
    model_internal::copy_cut_name(e.name, f.name);
    e.x = f.x;
    e.y = f.y;
    e.width = (static_cast<float>(strlen(e.name)) + 0.5f) * 0.2f;
    e.height = 0.25f;
    e.type = f.type;
    e.category = f.category;
    e.num_inputs = f.inputs;
    e.num_outputs = f.outputs;
    e.value_index = f.value;
    e.io_num = f.io_num;
    body->num_workers = index + 1;
    // the engine reads the mark without the lock to find out whether its layout is current
    std::atomic_ref(body->dirty).store(int16_t{1}, std::memory_order_release);
    return index;
}

// Body lock held. The first entry of `type` whose text is exactly name, or -1.
int32_t find_entry_locked(custom_worker* body, int32_t type, const char* name) {
    for (int32_t i = 0; i < body->num_workers; ++i) {
        const worker_entry& e = body->worker_list[i];
        if (e.type == type && stored_name_equals(e.name, name)) return i;
    }
    return -1;
}

// Makes input (or output) n exist: the definition gets n + 1 of them, the new ones typed 0 (Any Type).
void grow_io(worker_def* def, bool is_input, int32_t n) {
    uint16_t& count = is_input ? def->num_inputs : def->num_outputs;
    uint16_t*& types = is_input ? def->input_types : def->output_types;
    if (n < count) return;
    uint16_t* fresh = model_internal::new_type_array(types, count, static_cast<uint16_t>(n + 1));
    // readers take the count first, so the bigger array must be in place before the bigger count
    std::atomic_ref(types).store(fresh, std::memory_order_release);
    std::atomic_ref(count).store(static_cast<uint16_t>(n + 1), std::memory_order_release);
}

// Body lock held.
int32_t add_io_locked(worker_def* def, custom_worker* body, const char* name, int32_t n, bool is_input, float x,
                      float y) {
    if (body->num_workers >= BODY_MAX_ENTRIES) return BODY_FULL;
    grow_io(def, is_input, n);
    entry_fields f = is_input ? plain_entry(name, ENTRY_INPUT, 0, 1, x, y) : plain_entry(name, ENTRY_OUTPUT, 1, 0, x, y);
    f.io_num = n;
    return append_locked(body, f);
}

int32_t add_io(worker_def* def, const char* name, int32_t n, bool is_input, float x, float y) {
    if (n < 0 || n > MAX_IO_NUMBER) return BAD_ARGUMENT;
    custom_worker* body = body_of(def);
    if (!body) return BODY_FULL;
    std::lock_guard guard(body->lock);
    return add_io_locked(def, body, name, n, is_input, x, y);
}

// The number after the first "(" of the name, read as atoi reads it but held at the 32-bit limits, so a number
// too big for an input slot is refused rather than wrapped onto a small one; 0 without a "(".
int32_t io_number_in(const char* name) {
    const char* paren = name ? strchr(name, '(') : nullptr;
    if (!paren) return 0;
    long long value = strtoll(paren + 1, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Where a global entry finds its store: the index in the uses list, or -1 to search every store.
struct store_ref {
    int32_t store;
    int32_t io_num;  // offset of the variable name in the entry's (cut) text
};

int32_t uses_index(const worker_def* def, std::string_view store_name) {
    for (int32_t i = 0; i < def->num_uses; ++i) {
        if (def->uses[i] && store_name == def->uses[i]) return i;
    }
    return -1;
}

// Ends the process when the name refers to a store that the definition does not declare in its uses list.
// A name without "::" is read as a variable of no named store, like "::name" with the whole text as the variable.
store_ref add_global_ref(const worker_def* def, const char* name, bool is_set) {
    std::string_view text = name ? name : "";
    size_t i = text.find("::");
    store_ref ref{-1, 0};
    if (i == std::string_view::npos) {
        if (is_set) ref.store = 0;
        return ref;
    }
    if (i > 0) {
        std::string_view store_name = text.substr(0, i);
        ref.store = uses_index(def, store_name);
        if (ref.store < 0) {
            std::string statement = "worker " + std::string(def->name) + " uses the store " +
                                    std::string(store_name) + " without naming it in its uses list";
            parse_fail_at(nullptr, statement, report_target::printed, -1,
                       parse_text("Error: Worker %s is not declared to use global store %.*s but references it.\n",
                                  def->name, static_cast<int>(store_name.size()), store_name.data()));
        }
    } else if (is_set) {
        ref.store = 0;
    }
    size_t cut_length = text.size() < MAX_NAME_LENGTH ? text.size() : MAX_NAME_LENGTH;
    size_t offset = i + 2 < cut_length ? i + 2 : cut_length;
    ref.io_num = static_cast<int32_t>(offset);
    return ref;
}

int32_t add_global(worker_def* def, const char* name, bool is_set, float x, float y) {
    store_ref ref = add_global_ref(def, name, is_set);
    entry_fields f = is_set ? plain_entry(name, ENTRY_SET_GLOBAL, 1, 0, x, y)
                            : plain_entry(name, ENTRY_GET_GLOBAL, 0, 1, x, y);
    f.value.store = ref.store;
    f.io_num = ref.io_num;
    int32_t index = model_internal::append_entry(def, f);
    if (is_set && index >= 0) def->flags |= FLAG_WRITES_GLOBAL;
    return index;
}

}  // namespace

int32_t model_internal::append_entry(worker_def* def, const entry_fields& fields) {
    custom_worker* body = body_of(def);
    if (!body) return BODY_FULL;
    std::lock_guard guard(body->lock);
    return append_locked(body, fields);
}

int32_t generic_add_to_def(worker_def* def, const char* name, int32_t category, int32_t entry_type, int32_t inputs,
                           int32_t outputs, float x, float y) {
    return model_internal::append_entry(def, entry_fields{name, category, entry_type, inputs, outputs, x, y,
                                                          no_value(), 0});
}

int32_t add_worker_call(worker_def* def, worker_def* callee, float x, float y) {
    if (!callee) return BAD_ARGUMENT;
    entry_fields f{callee->name, CATEGORY_CALL, ENTRY_CALL, callee->num_inputs, callee->num_outputs, x, y,
                   no_value(), 0};
    f.value.callee = callee;
    return model_internal::append_entry(def, f);
}

int32_t add_get_room(worker_def* def, const char* name, float x, float y) {
    return model_internal::append_entry(def, plain_entry(name, ENTRY_GET_ROOM, 1, 1, x, y));
}

int32_t add_set_room(worker_def* def, const char* name, float x, float y) {
    return model_internal::append_entry(def, plain_entry(name, ENTRY_SET_ROOM, 2, 1, x, y));
}

int32_t add_global_get(worker_def* def, const char* name, float x, float y) {
    return add_global(def, name, false, x, y);
}

int32_t add_global_set(worker_def* def, const char* name, float x, float y) {
    return add_global(def, name, true, x, y);
}

int32_t find_local(worker_def* def, const char* name) {
    custom_worker* body = body_of(def);
    if (!body) return -1;
    std::lock_guard guard(body->lock);
    return find_entry_locked(body, ENTRY_LOCAL, name);
}

int32_t add_local(worker_def* def, const char* name, float x, float y) {
    custom_worker* body = body_of(def);
    if (!body) return BODY_FULL;
    std::lock_guard guard(body->lock);
    int32_t existing = find_entry_locked(body, ENTRY_LOCAL, name);
    if (existing >= 0) return existing;
    return append_locked(body, plain_entry(name, ENTRY_LOCAL, 1, 1, x, y));
}

int32_t add_input(worker_def* def, const char* name, int32_t n, float x, float y) {
    return add_io(def, name, n, true, x, y);
}

int32_t add_input_by_name(worker_def* def, const char* name, float x, float y) {
    return add_io(def, name, io_number_in(name), true, x, y);
}

int32_t add_output(worker_def* def, const char* name, int32_t n, float x, float y) {
    return add_io(def, name, n, false, x, y);
}

int32_t add_output_by_name(worker_def* def, const char* name, float x, float y) {
    return add_io(def, name, io_number_in(name), false, x, y);
}

int32_t find_output(worker_def* def, const char* name, float x, float y) {
    custom_worker* body = body_of(def);
    if (!body) return BODY_FULL;
    std::lock_guard guard(body->lock);
    int32_t existing = find_entry_locked(body, ENTRY_OUTPUT, name);
    if (existing >= 0) return existing;
    int32_t n = io_number_in(name);
    if (n < 0 || n > MAX_IO_NUMBER) return BAD_ARGUMENT;
    return add_io_locked(def, body, name, n, false, x, y);
}

int32_t add_wire(worker_def* def, int32_t from, int32_t output, int32_t to, int32_t input) {
    custom_worker* body = body_of(def);
    if (!body) return BODY_FULL;
    std::lock_guard guard(body->lock);
    if (body->num_wires >= BODY_MAX_WIRES) return BODY_FULL;
    int32_t index = body->num_wires;
    body->wire_list[index] = wire{from, to, output, input};
    body->num_wires = index + 1;
    std::atomic_ref(body->dirty).store(int16_t{1}, std::memory_order_release);
    return index;
}

int32_t add_checked_wire(worker_def* def, int32_t from, int32_t output, int32_t to, int32_t input) {
    custom_worker* body = body_of(def);
    if (!body) return BODY_FULL;
    std::lock_guard guard(body->lock);
    if (from < 0 || from >= body->num_workers || to < 0 || to >= body->num_workers) return BAD_ARGUMENT;
    if (output < 0 || output >= body->worker_list[from].num_outputs) return BAD_ARGUMENT;
    if (input < -1 || input >= body->worker_list[to].num_inputs) return BAD_ARGUMENT;
    if (body->num_wires >= BODY_MAX_WIRES) return BODY_FULL;
    int32_t index = body->num_wires;
    body->wire_list[index] = wire{from, to, output, input};
    body->num_wires = index + 1;
    // instances made before keep the layout they were made with, which never reads this mark
    if (input == -1) body->worker_list[to].null_input = 1;
    std::atomic_ref(body->dirty).store(int16_t{1}, std::memory_order_release);
    return index;
}
