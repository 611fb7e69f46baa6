// Reading and writing the rooms of objects. Rooms are packed without alignment, so every access goes through
// memcpy. A write works on a private copy of the object, so no lock is needed and other holders keep what they had.
#include "engine/rooms.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/instance.h"
#include "engine/invoke.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

program* program_of(const instance* inst) { return inst->def->program; }

void report_unimplemented_room() {
    // the text ends in a line end of its own and is printed with one more
    std::fputs("unimplemented company room type\n\n", stdout);
    std::fflush(stdout);
}

// The object's bytes from offset on, or null when fewer than `need` of them lie inside its block.
char* room_bytes(datum* object, intptr_t offset, int64_t need) {
    if (object->union_type != UNION_GENERIC || !object->c.generic.data || offset < 0) return nullptr;
    if (offset + need > datum_payload_size(object)) return nullptr;
    return static_cast<char*>(object->c.generic.data) + offset;
}

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// A zero-terminated text that lies in the object stops at the object's end even without its zero.
datum* text_in_object(datum* object, intptr_t offset, program* prog) {
    char* p = room_bytes(object, offset, 0);
    if (!p) return nullptr;
    size_t room_left = static_cast<size_t>(datum_payload_size(object) - offset);
    return make_string(p, static_cast<int32_t>(strnlen(p, room_left)), prog);
}

datum* counted_text_in_object(datum* object, intptr_t offset, program* prog) {
    char* p = room_bytes(object, offset, 1);
    if (!p) return nullptr;
    int64_t n = static_cast<unsigned char>(*p);
    int64_t room_left = datum_payload_size(object) - offset - 1;
    return make_string(p + 1, static_cast<int32_t>(n < room_left ? n : room_left), prog);
}

// The value a get of room r gives (owned), or null; *known false when the room type offers no read.
datum* read_room(datum* object, const room& r, program* prog, bool* known) {
    *known = true;
    intptr_t at = r.get_func;
    char* p = nullptr;
    switch (r.get_func_type) {
        case ROOM_BYTE:
            return (p = room_bytes(object, at, 1)) ? new_whole_number(load<int8_t>(p), prog) : nullptr;
        case ROOM_WORD:
            return (p = room_bytes(object, at, 2)) ? new_whole_number(load<int16_t>(p), prog) : nullptr;
        case ROOM_LONG:
            return (p = room_bytes(object, at, 4)) ? new_whole_number(load<int32_t>(p), prog) : nullptr;
        case ROOM_SINGLE:
            return (p = room_bytes(object, at, 4)) ? new_real_number(load<float>(p), prog) : nullptr;
        case ROOM_DOUBLE:
            return (p = room_bytes(object, at, 8)) ? new_real_number(load<double>(p), prog) : nullptr;
        case ROOM_CSTRING:
            return text_in_object(object, at, prog);
        case ROOM_PSTRING:
            return counted_text_in_object(object, at, prog);
        case ROOM_CSTRING_PTR: {
            if (!(p = room_bytes(object, at, sizeof(char*)))) return nullptr;
            const char* text = load<const char*>(p);
            return text ? make_string(text, -1, prog) : nullptr;
        }
        case ROOM_PSTRING_PTR: {
            if (!(p = room_bytes(object, at, sizeof(char*)))) return nullptr;
            const unsigned char* text = load<const unsigned char*>(p);
            return text ? make_string(reinterpret_cast<const char*>(text + 1), text[0], prog) : nullptr;
        }
        case ROOM_DATUM:
            return (p = room_bytes(object, at, sizeof(datum*))) ? add_ref(load<datum*>(p)) : nullptr;
        default:
            *known = false;
            return nullptr;
    }
}

// Writes value into room r of an object held once. Takes over value; false when the type offers no write there.
bool write_room(datum* object, const room& r, datum* value) {
    intptr_t at = r.set_func;
    char* p = nullptr;
    switch (r.set_func_type) {
        case ROOM_BYTE:
            if (!(p = room_bytes(object, at, 1))) return false;
            store(p, static_cast<int8_t>(value->c.integers.num_a));
            break;
        case ROOM_WORD:
            if (!(p = room_bytes(object, at, 2))) return false;
            store(p, static_cast<int16_t>(value->c.integers.num_a));
            break;
        case ROOM_LONG:
            if (!(p = room_bytes(object, at, 4))) return false;
            store(p, value->c.integers.num_a);
            break;
        case ROOM_SINGLE:
            if (!(p = room_bytes(object, at, 4))) return false;
            store(p, static_cast<float>(value->c.real));
            break;
        case ROOM_DOUBLE:
            if (!(p = room_bytes(object, at, 8))) return false;
            store(p, value->c.real);
            break;
        case ROOM_DATUM:
            if (!(p = room_bytes(object, at, sizeof(datum*)))) return false;
            release_ref(load<datum*>(p));
            store(p, value);  // the reference moves into the object
            return true;
        default:
            return false;
    }
    release_ref(value);
    return true;
}

// The first room of the company named exactly name, or -1.
int32_t find_room(const company* comp, const char* name) {
    for (int32_t i = 0; i < comp->num_rooms; ++i) {
        if (std::strcmp(comp->room_list[i].name, name) == 0) return i;
    }
    return -1;
}

// A room entry that names a room the object's company lacks would never finish its instance: stop the run.
int32_t report_missing_room(datum** params, int32_t count, const char* name) {
    std::string company_name = params[0] ? params[0]->company->name : "(none)";
    for (int32_t i = 0; i < count; ++i) {
        release_ref(params[i]);
        params[i] = nullptr;
    }
    return fatal_error_printed(-1, "Error: Company %s has no room named %s\n", company_name.c_str(), name);
}

}  // namespace

int32_t get_comp_room(datum** params, int32_t room_index, int32_t worker_num, instance* inst) {
    datum* object = params[0];
    const room& r = object->company->room_list[room_index];
    if (r.get_func_type == ROOM_WORKER) {
        return execute_def(reinterpret_cast<worker_def*>(r.get_func), worker_num, inst, params, call_done_callback,
                           nullptr);
    }
    bool known = false;
    datum* result = read_room(object, r, program_of(inst), &known);
    if (!known) report_unimplemented_room();
    release_ref(object);
    params[0] = result;
    return 0;
}

int32_t set_comp_room(datum** params, int32_t room_index, int32_t, instance*) {
    datum* object = copy_datum(params[0], 0);
    datum* value = params[1];
    params[1] = nullptr;
    const room& r = object->company->room_list[room_index];
    if (!write_room(object, r, value)) {
        release_ref(object);
        release_ref(value);
        params[0] = nullptr;
        report_unimplemented_room();
        return 0;
    }
    params[0] = object;
    return 0;
}

int32_t get_comp_room_by_name(datum** params, const char* name, int32_t worker_num, instance* inst) {
    int32_t index = find_room(params[0]->company, name);
    if (index < 0) return report_missing_room(params, 1, name);
    return get_comp_room(params, index, worker_num, inst);
}

int32_t set_comp_room_by_name(datum** params, const char* name, int32_t worker_num, instance* inst) {
    int32_t index = find_room(params[0]->company, name);
    if (index < 0) return report_missing_room(params, 2, name);
    return set_comp_room(params, index, worker_num, inst);
}
