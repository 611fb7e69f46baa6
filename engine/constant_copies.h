#pragma once
// Inside the engine: the values of constants as a run gives them.

#include "runtime/datum.h"
#include "runtime/thread_policy.h"

// constant_value_of_thread for a constant that is not a value made once, out of line.
datum* constant_copy_of_thread(datum* constant);

// The same as constant_value for any thread count: with several threads a plain number is a copy of the thread's
// own. A value made once (a small number) is shared as it is: no thread writes its count.
inline datum* constant_value_of_thread(datum* constant) {
    if (constant && is_shared_forever(constant)) return constant;
    return constant_copy_of_thread(constant);
}

// Returns an owned reference to a constant's value (the constant is borrowed). A value with a payload or contents
// of its own is shared, and so is every value when one thread runs alone.
inline datum* constant_value(datum* constant) {
    if (one_thread_policy()) return add_ref(constant);
    return constant_value_of_thread(constant);
}

// Releases the copies of constants that the calling thread's runs kept for themselves; every loop that runs calls
// ends with it, before the datum pool can be reset by the next engine start.
void release_constant_copies();
