#pragma once
// The String methods; the String itself, its text, make_string and Append are in values/string.h.
#include <cstdint>

#include "values/string.h"

struct datum;
struct exec_context;

// Borrows r. Readable: a String or an object of a company with rooms, whose block Put Raw may take as bytes.
// Writable: such a block that no room of it holds a pointer, so Get Raw may overwrite it with any bytes.
bool raw_bytes_readable(const datum* r);
bool raw_bytes_writable(const datum* r);

// The String methods; each takes over its inputs and leaves owned outputs (or empty ones) in params.
int32_t string_from_whole(datum** params, exec_context* ctx);
int32_t string_from_real(datum** params, exec_context* ctx);
int32_t string_from_yes_no(datum** params, exec_context* ctx);
int32_t string_equal(datum** params, exec_context* ctx);
int32_t string_greater(datum** params, exec_context* ctx);
int32_t string_less(datum** params, exec_context* ctx);
int32_t string_split(datum** params, exec_context* ctx);
int32_t string_get_raw(datum** params, exec_context* ctx);
int32_t string_put_raw(datum** params, exec_context* ctx);
int32_t string_slice(datum** params, exec_context* ctx);
int32_t string_reverse(datum** params, exec_context* ctx);
int32_t string_length(datum** params, exec_context* ctx);
int32_t string_put_byte(datum** params, exec_context* ctx);
