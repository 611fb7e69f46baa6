#pragma once
// Whole Number, Real Number and Yes No: values held in the datum itself, which every builtin family makes.
#include <cstdint>

struct datum;
struct program;

// Returns an owned Whole Number.
datum* new_whole_number(int32_t value, program* prog);
// Returns an owned Real Number.
datum* new_real_number(double value, program* prog);
// Returns an owned Yes No (Yes when yes).
datum* new_yes_no(bool yes, program* prog);
