#pragma once
// Reading and writing the rooms of objects.
#include <cstdint>

struct datum;
struct instance;

// params[0] the object (taken over), replaced by the room's value (owned or empty). Returns 0, or for an
// accessor-worker room the result of execute_def; negative when fatal (reported, engine stopped).
int32_t get_comp_room(datum** params, int32_t room_index, int32_t worker_num, instance* inst);
// params[0] the object, params[1] the value (both taken over); params[0] becomes the changed object or empty.
int32_t set_comp_room(datum** params, int32_t room_index, int32_t worker_num, instance* inst);
// The by-name forms used for room entries.
int32_t get_comp_room_by_name(datum** params, const char* name, int32_t worker_num, instance* inst);
int32_t set_comp_room_by_name(datum** params, const char* name, int32_t worker_num, instance* inst);
