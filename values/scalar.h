#pragma once
// Whole Number, Real Number and Yes No: values held in the datum itself, which every builtin family makes.
//
// The Whole Numbers SHARED_WHOLE_MIN .. SHARED_WHOLE_MAX, Yes and No are made once per program, outside the pool,
// and handed to every holder without a count (runtime/datum.h, SHARED_FOREVER_COUNT): the numbers a program counts
// and compares with cost no allocation. Nobody can tell them from fresh datums: a builtin that changes a value in
// place calls copy_datum first, which copies a value made once like any shared one.
#include <atomic>
#include <cstdint>

#include "runtime/datum.h"
#include "values/company.h"
#include "values/company_ids.h"

constexpr int32_t SHARED_WHOLE_MIN = -256;
constexpr int32_t SHARED_WHOLE_MAX = 1024;

// The values made once of comp, or null. Acquire: a company that a running program gets its builtins for is seen
// before its shared values are made.
inline datum* shared_values_of(company* comp) {
    return std::atomic_ref(comp->shared_values).load(std::memory_order_acquire);
}

// Returns an owned Whole Number (a value made once when it is in the shared range).
datum* new_whole_number(int32_t value, program* prog);
// The same in the Whole Number company `whole` (the company of an input, so a result keeps it).
datum* whole_number_in(company* whole, int32_t value);
// The value made once for `value` in the Whole Number company `whole` (an owned reference, which costs nothing to
// hold), or null when value is outside the shared range or the company has none.
inline datum* shared_whole_number(company* whole, int32_t value) {
    // one unsigned compare; the subtraction wraps instead of overflowing
    uint32_t index = static_cast<uint32_t>(value) - static_cast<uint32_t>(SHARED_WHOLE_MIN);
    if (index >= static_cast<uint32_t>(SHARED_WHOLE_MAX - SHARED_WHOLE_MIN + 1)) return nullptr;
    datum* shared = shared_values_of(whole);
    return shared ? &shared[index] : nullptr;
}
// with_whole_value for a value that no value made once holds.
datum* with_fresh_whole_value(datum* number, int32_t value);
// Takes over the Whole Number `number` and returns an owned Whole Number of its company holding value: the value
// made once when there is one, else `number` itself made private (copy_datum) and changed.
[[gnu::always_inline]] inline datum* with_whole_value(datum* number, int32_t value) {
    if (datum* shared = shared_whole_number(number->company, value)) {
        release_ref(number);
        return shared;
    }
    return with_fresh_whole_value(number, value);
}
// Returns an owned Real Number.
datum* new_real_number(double value, program* prog);
// A fresh Yes No datum of the company yes_no, for a company without values made once.
datum* fresh_yes_no(company* yes_no, bool yes);
// Returns an owned Yes No in the Yes No company `yes_no`: the program's one Yes or No (Yes when yes).
inline datum* yes_no_in(company* yes_no, bool yes) {
    if (datum* shared = shared_values_of(yes_no)) return &shared[yes ? 1 : 0];
    return fresh_yes_no(yes_no, yes);
}
// The same in the Yes No company the program makes its values in.
inline datum* new_yes_no(bool yes, program* prog) { return yes_no_in(value_company_of_builtin(prog, YES_NO_ID), yes); }

// The work of +, - and < of Whole Numbers, shared by the builtins and the one-thread run that does it in line: both
// Whole Numbers a and b taken over, the owned result returned. The sum and the difference wrap, in a's company; the
// comparison gives the program's Yes or No. Always in line: the run of an entry does them without a call.
[[gnu::always_inline]] inline datum* whole_plus(datum* a, datum* b) {
    uint32_t sum = static_cast<uint32_t>(a->c.integers.num_a) + static_cast<uint32_t>(b->c.integers.num_a);
    release_ref(b);
    return with_whole_value(a, static_cast<int32_t>(sum));
}
[[gnu::always_inline]] inline datum* whole_minus(datum* a, datum* b) {
    uint32_t difference = static_cast<uint32_t>(a->c.integers.num_a) - static_cast<uint32_t>(b->c.integers.num_a);
    release_ref(b);
    return with_whole_value(a, static_cast<int32_t>(difference));
}
[[gnu::always_inline]] inline datum* whole_is_less(datum* a, datum* b, program* prog) {
    bool yes = a->c.integers.num_a < b->c.integers.num_a;
    release_ref(a);
    release_ref(b);
    return new_yes_no(yes, prog);
}
// The same on a builtin's params: params[0] and params[1] taken over, params[0] the owned result, params[1] emptied.
inline void add_whole_numbers(datum** params) {
    params[0] = whole_plus(params[0], params[1]);
    params[1] = nullptr;
}
inline void subtract_whole_numbers(datum** params) {
    params[0] = whole_minus(params[0], params[1]);
    params[1] = nullptr;
}
inline void compare_whole_less(datum** params, program* prog) {
    params[0] = whole_is_less(params[0], params[1], prog);
    params[1] = nullptr;
}

// Makes the values shared by every holder of the program's Whole Number and Yes No companies, once both exist.
// Nothing changes before that: new numbers are then fresh datums.
void make_shared_scalars(program* prog);
// Frees what make_shared_scalars made for comp (the program is freed; nothing holds its values any more).
void free_shared_values(company* comp);
