#pragma once
// Finding what a call's text names: a worker by its exact name, a room access, or a method reached through a magic
// method; and the method searches of run-time dispatch and conversion.
#include <cstdint>

struct program;
struct worker_def;

// find_worker's codes besides a slot index (0 or more) and FOUND_MAGIC_METHOD.
constexpr int32_t FOUND_ROOM_GET = -1;   // name ended in ">>": read the room named before it
constexpr int32_t FOUND_ROOM_SET = -2;   // name ended in "<<": write the room named before it
constexpr int32_t FOUND_NOTHING = -3;
constexpr int32_t FOUND_MAGIC_METHOD = 1;  // a magic method was created; also a slot index, told apart by *found

// Looks up a call's text. name is cut in place for room accesses. inputs and outputs (each optional) give the counts
// that the caller's text supplies and receive the counts of what was found; without both, no method fallback is
// tried. found (optional) receives the definition. Returns FOUND_ROOM_GET, FOUND_ROOM_SET, the slot index of the
// definition within its deflist block, FOUND_MAGIC_METHOD after creating a magic method with the plain name, or
// FOUND_NOTHING.
int32_t find_worker(char* name, int32_t* inputs, int32_t* outputs, program* prog, worker_def** found);

// The first method of the company, in the order added, with input_count inputs whose name is name + "@...".
worker_def* find_method(uint16_t company_id, const char* name, int32_t input_count, program* prog);

// The first method of the target company named "<" + the source company's name + "@...", or null.
worker_def* find_converter(uint16_t target_id, uint16_t source_id, program* prog);

// True when method_name is plain_name directly followed by "@" (and anything after it).
bool method_name_matches(const char* plain_name, const char* method_name);
