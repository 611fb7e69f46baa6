// Worker lookup by name, and the method searches of dispatch and conversion.
#include "model/lookup.h"

#include <cstring>
#include <string_view>

#include "model/program.h"
#include "model/worker_def.h"

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    // The size test must come first: for a shorter text the subtraction would wrap around and
    // substr would throw.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Cuts the two-character ending and the spaces before it; the first character always stays.
void cut_room_ending(char* name, size_t length) {
    // length is at least 2, since the caller has matched the ending. "abc  >>" has length 7: end
    // starts at 5, steps back over two spaces to 3, and leaves "abc". A text of just ">>" becomes
    // empty.
    size_t end = length - 2;
    while (end > 1 && name[end - 1] == ' ') --end;
    name[end] = '\0';
}

void set_counts(int32_t* inputs, int32_t* outputs, int32_t in, int32_t out) {
    if (inputs) *inputs = in;
    if (outputs) *outputs = out;
}

// The slot index within its block of the first definition named exactly name, or -1.
int32_t find_by_exact_name(program* prog, const char* name, worker_def** def_out) {
    for (deflist_block* block = prog->deflist; block; block = block->next) {
        for (int32_t i = 0; i < block->count; ++i) {
            worker_def* def = deflist_slot(block, i);
            // An empty slot has a null name, which strcmp must not get.
            if (def_in_use(def) && strcmp(def->name, name) == 0) {
                *def_out = def;
                // The index starts again at 0 in each block, so equal results can mean different
                // definitions; def_out tells which one it is.
                return i;
            }
        }
    }
    return -1;
}

company* company_at(program* prog, uint16_t id) {
    return id < published_company_count(prog) ? &prog->companylist[id] : nullptr;
}

}  // namespace

int32_t find_worker(char* name, int32_t* inputs, int32_t* outputs, program* prog, worker_def** found) {
    size_t length = strlen(name);
    std::string_view text(name, length);
    // The room endings are tested before any name, so a definition whose own name ended in ">>" or
    // "<<" would not be found here.
    if (ends_with(text, ">>")) {
        cut_room_ending(name, length);
        set_counts(inputs, outputs, 1, 1);
        return FOUND_ROOM_GET;
    }
    if (ends_with(text, "<<")) {
        cut_room_ending(name, length);
        set_counts(inputs, outputs, 2, 1);
        return FOUND_ROOM_SET;
    }
    worker_def* def = nullptr;
    int32_t slot = find_by_exact_name(prog, name, &def);
    if (slot >= 0) {
        set_counts(inputs, outputs, def->num_inputs, def->num_outputs);
        if (found) *found = def;
        return slot;
    }
    // The method search needs both counts: the inputs must match exactly, the outputs are a
    // minimum.
    if (!inputs || !outputs) return FOUND_NOTHING;
    // Company 0 is Any Type, which has no methods of its own.
    int32_t companies = published_company_count(prog);
    for (int32_t id = 1; id < companies; ++id) {
        worker_def* method = find_method(static_cast<uint16_t>(id), name, *inputs, prog);
        if (!method) continue;
        // Also set for a method passed over below for too few outputs, so callers must go by the
        // return value: FOUND_NOTHING can come with a non-null *found.
        if (found) *found = method;
        if (method->num_outputs < *outputs) continue;
        // The magic method takes its counts from the method, so it can have more outputs than
        // asked for; *inputs and *outputs are left as they were.
        worker_def* magic = create_worker(prog, name, method->num_inputs, method->num_outputs, TYPE_MAGIC);
        if (found) *found = magic;
        return FOUND_MAGIC_METHOD;
    }
    return FOUND_NOTHING;
}

worker_def* find_method(uint16_t company_id, const char* name, int32_t input_count, program* prog) {
    company* comp = company_at(prog, company_id);
    if (!comp) return nullptr;
    // Count before list: add_method publishes a grown list before the count that needs it, so a
    // list loaded after the count has at least that many entries.
    int32_t count = published_method_count(comp);
    worker_def* const* methods = published_methods(comp);
    for (int32_t i = 0; i < count; ++i) {
        worker_def* method = methods[i];
        if (method->num_inputs == input_count && method_name_matches(name, method->name)) return method;
    }
    return nullptr;
}

worker_def* find_converter(uint16_t target_id, uint16_t source_id, program* prog) {
    company* target = company_at(prog, target_id);
    company* source = company_at(prog, source_id);
    if (!target || !source) return nullptr;
    int32_t count = published_method_count(target);
    worker_def* const* methods = published_methods(target);
    for (int32_t i = 0; i < count; ++i) {
        worker_def* method = methods[i];
        // With a source company named "Text", this accepts "<Text@1". The test of the first
        // character also keeps name + 1 within an empty name.
        if (method->name[0] == '<' && method_name_matches(source->name, method->name + 1)) return method;
    }
    return nullptr;
}

bool method_name_matches(const char* plain_name, const char* method_name) {
    std::string_view plain(plain_name), method(method_name);
    // The strict size test makes method[plain.size()] a valid index. "add" matches "add@2", but
    // neither "add" nor "adder@2", which has 'e' where the '@' must be.
    return method.size() > plain.size() && method.substr(0, plain.size()) == plain && method[plain.size()] == '@';
}
