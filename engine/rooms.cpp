// Placeholder until rooms are built: every access is fatal.
#include "engine/rooms.h"

#include "engine/report.h"
#include "runtime/datum.h"

static int32_t rooms_missing(datum** params, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        release_ref(params[i]);
        params[i] = nullptr;
    }
    return fatal_error_printed(-1, "Error: rooms are not available yet\n");
}

int32_t get_comp_room(datum** params, int32_t, int32_t, instance*) { return rooms_missing(params, 1); }
int32_t set_comp_room(datum** params, int32_t, int32_t, instance*) { return rooms_missing(params, 2); }
int32_t get_comp_room_by_name(datum** params, const char*, int32_t, instance*) { return rooms_missing(params, 1); }
int32_t set_comp_room_by_name(datum** params, const char*, int32_t, instance*) { return rooms_missing(params, 2); }
