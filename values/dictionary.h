#pragma once
// Dictionary: a map from String keys to values, kept as a ternary search tree whose nodes live in one block, so a
// Dictionary is copied like every other value by copying that block.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/datum.h"

struct program;
struct exec_context;
struct datum_ops;

struct ternary_node {
    int32_t left;     // node for a smaller byte at this position, or -1
    int32_t right;    // node for a greater byte at this position, or -1
    int32_t next;     // node for the following byte of the keys through this node, or -1
    datum* payload;   // value of the key that ends here (owned), or empty
    int8_t letter;    // the key byte, compared as a signed number
};

// The block of a Dictionary datum; c.generic.len is its size in bytes.
struct dict_data {
    int32_t num_entries;   // keys that hold a value, the empty key included
    int32_t num_nodes;     // nodes in use; node 0 is the root when this is not 0
    int32_t node_storage;  // capacity of nodes
    datum* empty_key;      // value of the empty String as key (owned), or empty: no path of nodes can stand for it
    ternary_node nodes[];
};
constexpr int32_t DICT_INITIAL_NODES = 24;

extern const datum_ops dictionary_datum_ops;

// A new empty Dictionary (the function of New@Dictionary). Owned reference.
datum* new_dictionary(program* prog);
// Index@Dictionary; callable without an exec_context. params[0] Dictionary, params[1] key (both taken over);
// on return params[0] is the value (owned) or empty.
int32_t kvl_dict_index(datum** params, exec_context* ctx);
// Set@Dictionary; callable without an exec_context. params[0] Dictionary, [1] key, [2] value (all taken over);
// on return params[0] is the changed Dictionary (a private copy when the one passed in was shared). A key whose
// nodes the block cannot hold is a fatal error: the key and value are released, params[0] keeps the Dictionary
// unchanged, and the fatal code is returned.
int32_t kvl_dict_set(datum** params, exec_context* ctx);

// Takes over dict; returns a Dictionary only the caller holds (dict itself, or a copy).
inline datum* own_dict(datum* dict) { return copy_datum(dict, 0); }
// The number of keys that hold a value, the empty key included. Borrows dict.
int32_t dict_entry_count(const datum* dict);
// In a Dictionary held once: swaps the values of keys a and b when both hold one.
void dict_swap_values(datum* dict, std::string_view a, std::string_view b);
// In a Dictionary held once: releases the value of key, which then holds none.
void dict_remove_key(datum* dict, std::string_view key);
// The smallest key that holds a value, into key (appended to it); false when none does. Borrows dict.
bool dict_first_key(const datum* dict, std::string& key);
// The smallest key after `key` that holds a value, into result; false when there is none or key lies on no path
// of the tree. Borrows dict.
bool dict_key_after(const datum* dict, std::string_view key, std::string& result);
