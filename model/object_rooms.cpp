// The payload hooks of objects of companies with rooms: the references their rooms hold. Every company that lays
// out rooms gets them when it is created, so the runtime frees and copies objects without knowing about rooms.
#include <cstring>

#include "model/program.h"
#include "runtime/datum.h"

namespace {

// Where a room keeps its owned reference, or -1 when it keeps none.
intptr_t reference_offset(const room& r) {
    if (r.get_func_type == ROOM_DATUM) return r.get_func;
    if (r.set_func_type == ROOM_DATUM) return r.set_func;
    return -1;
}

// Calls fn(byte offset) for each reference room that lies inside the first `valid_bytes` bytes of the object.
// Room offsets are not aligned, so callers read and write the pointers with memcpy.
template <class Fn>
void for_each_reference_room(const company* comp, int64_t valid_bytes, Fn&& fn) {
    for (int32_t i = 0; i < comp->num_rooms; ++i) {
        intptr_t offset = reference_offset(comp->room_list[i]);
        if (offset < 0 || offset + static_cast<int64_t>(sizeof(datum*)) > valid_bytes) continue;
        fn(offset);
    }
}

datum* room_reference(const datum* d, intptr_t offset) {
    datum* ref;
    memcpy(&ref, static_cast<const char*>(d->c.generic.data) + offset, sizeof ref);
    return ref;
}

bool holds_rooms(const datum* d) {
    return d->union_type == UNION_GENERIC && d->c.generic.data && d->company->build_size > 0;
}

void release_rooms(datum* d) {
    if (!holds_rooms(d)) return;
    for_each_reference_room(d->company, d->c.generic.len,
                            [&](intptr_t offset) { release_ref(room_reference(d, offset)); });
}

// The copy's block is zeroed past the bytes copied into it, so its rooms there hold no reference yet.
void retain_rooms(datum* copy) {
    if (!holds_rooms(copy)) return;
    for_each_reference_room(copy->company, copy->c.generic.len,
                            [&](intptr_t offset) { add_ref(room_reference(copy, offset)); });
}

}  // namespace

const datum_ops object_datum_ops = {nullptr, release_rooms, retain_rooms, true};
