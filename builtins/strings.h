#pragma once
#include <cstdint>

struct datum;
struct program;
struct exec_context;

// A new String of length + 1 bytes: the first length bytes of text and a closing zero; a negative length means
// the text up to its first zero byte. Returns an owned reference.
datum* make_string(const char* text, int32_t length, program* prog);
// The function of Append@String.
int32_t kvl_append(datum** params, exec_context* ctx);
