#pragma once
// Whole Number, Real Number and Yes No: values held in the datum itself, which every builtin family makes.
//
// The Whole Numbers SHARED_WHOLE_MIN .. SHARED_WHOLE_MAX, Yes and No are made once per program, outside the pool,
// and handed to every holder without a count (runtime/datum.h, SHARED_FOREVER_COUNT): the numbers a program counts
// and compares with cost no allocation. Nobody can tell them from fresh datums: a builtin that changes a value in
// place calls copy_datum first, which copies a value made once like any shared one.
#include <cstdint>

struct company;
struct datum;
struct program;

constexpr int32_t SHARED_WHOLE_MIN = -256;
constexpr int32_t SHARED_WHOLE_MAX = 1024;

// Returns an owned Whole Number (a value made once when it is in the shared range).
datum* new_whole_number(int32_t value, program* prog);
// The same in the Whole Number company `whole` (the company of an input, so a result keeps it).
datum* whole_number_in(company* whole, int32_t value);
// The value made once for `value` in the Whole Number company `whole` (an owned reference, which costs nothing to
// hold), or null when value is outside the shared range or the company has none.
datum* shared_whole_number(company* whole, int32_t value);
// Takes over the Whole Number `number` and returns an owned Whole Number of its company holding value: the value
// made once when there is one, else `number` itself made private (copy_datum) and changed.
datum* with_whole_value(datum* number, int32_t value);
// Returns an owned Real Number.
datum* new_real_number(double value, program* prog);
// Returns an owned Yes No (Yes when yes), the program's one Yes or No.
datum* new_yes_no(bool yes, program* prog);
// The same in the Yes No company `yes_no`.
datum* yes_no_in(company* yes_no, bool yes);

// Makes the values shared by every holder of the program's Whole Number and Yes No companies, once both exist.
// Nothing changes before that: new numbers are then fresh datums.
void make_shared_scalars(program* prog);
// Frees what make_shared_scalars made for comp (the program is freed; nothing holds its values any more).
void free_shared_values(company* comp);
