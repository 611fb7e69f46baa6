#pragma once
// Constant literals of a body: numbers, strings, Yes, No and list constants.
#include <cstdint>

struct datum;
struct program;

// A new datum (one reference) for the text; length -1 means up to the first zero byte.
datum* make_constant(const char* text, int32_t length, program* prog);
// A new String with the backslash escapes applied.
datum* make_string_constant(const char* text, int32_t length, program* prog);
