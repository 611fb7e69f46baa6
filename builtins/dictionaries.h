#pragma once
#include <cstdint>

struct datum;
struct program;
struct exec_context;
struct datum_ops;

extern const datum_ops dictionary_datum_ops;

// A new empty Dictionary (the function of New@Dictionary). Owned reference.
datum* new_dictionary(program* prog);
// Index@Dictionary; callable without an exec_context. params[0] Dictionary, params[1] key (both taken over);
// on return params[0] is the value (owned) or empty.
int32_t kvl_dict_index(datum** params, exec_context* ctx);
// Set@Dictionary; callable without an exec_context. params[0] Dictionary, [1] key, [2] value (all taken over);
// on return params[0] is the changed Dictionary (a private copy when the one passed in was shared).
int32_t kvl_dict_set(datum** params, exec_context* ctx);
// Creates the Dictionary company and its methods, in registration order.
void register_dictionaries(program* prog);
