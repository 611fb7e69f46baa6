#pragma once
// Inside the engine: the values of constants as a run gives them.

struct datum;

// Returns an owned reference to a constant's value (the constant is borrowed). A value with a payload or contents
// of its own is shared.
datum* constant_value(datum* constant);
