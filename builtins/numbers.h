#pragma once
// Whole Number and Real Number: reading numbers from text, arithmetic and comparison.
#include <cstdint>

struct datum;
struct exec_context;

// Each takes over its inputs and leaves one owned output in params[0].
int32_t whole_from_string(datum** params, exec_context* ctx);
int32_t whole_from_hex(datum** params, exec_context* ctx);
int32_t whole_equal(datum** params, exec_context* ctx);
int32_t whole_greater(datum** params, exec_context* ctx);
int32_t whole_less(datum** params, exec_context* ctx);
int32_t whole_add(datum** params, exec_context* ctx);
int32_t whole_subtract(datum** params, exec_context* ctx);
int32_t whole_multiply(datum** params, exec_context* ctx);
// Division by 0 and -2147483648 / -1 are fatal run-time errors.
int32_t whole_divide(datum** params, exec_context* ctx);

int32_t real_from_string(datum** params, exec_context* ctx);
int32_t real_equal(datum** params, exec_context* ctx);
int32_t real_greater(datum** params, exec_context* ctx);
int32_t real_less(datum** params, exec_context* ctx);
int32_t real_add(datum** params, exec_context* ctx);
int32_t real_subtract(datum** params, exec_context* ctx);
int32_t real_divide(datum** params, exec_context* ctx);
