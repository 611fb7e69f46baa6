// Dictionary: the ternary search tree in one block. Nodes are only ever added: removing a key empties its node's
// payload and keeps the path, so a node may hold no value and have nothing below it.
#include "values/dictionary.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company.h"
#include "values/company_ids.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

constexpr int64_t DICT_MAX_NODES =
    (INT32_MAX - static_cast<int64_t>(sizeof(dict_data))) / static_cast<int64_t>(sizeof(ternary_node));

dict_data* data_of(datum* dict) { return static_cast<dict_data*>(dict->c.generic.data); }

int32_t block_bytes(int64_t node_storage) {
    if (node_storage > DICT_MAX_NODES) heap_exhausted();
    return static_cast<int32_t>(sizeof(dict_data) + sizeof(ternary_node) * static_cast<size_t>(node_storage));
}

int8_t key_byte(std::string_view key, size_t pos) { return static_cast<int8_t>(key[pos]); }

void release_dict_contents(datum* dict) {
    if (dict->union_type != UNION_GENERIC || !dict->c.generic.data) return;
    dict_data* dd = data_of(dict);
    release_ref(dd->empty_key);
    for (int32_t i = 0; i < dd->num_nodes; ++i) release_ref(dd->nodes[i].payload);
}

void retain_dict_contents(datum* copy) {
    if (copy->union_type != UNION_GENERIC || !copy->c.generic.data) return;
    dict_data* dd = data_of(copy);
    add_ref(dd->empty_key);
    for (int32_t i = 0; i < dd->num_nodes; ++i) add_ref(dd->nodes[i].payload);
}

// Gives a Dictionary held once a block of node_storage nodes, keeping the header and the nodes in use.
void regrow(datum* dict, int64_t node_storage) {
    int32_t bytes = block_bytes(node_storage);
    void* block = realloc(dict->c.generic.data, static_cast<size_t>(bytes));
    if (!block) heap_exhausted();
    dict->c.generic.data = block;
    datum_set_len(dict, bytes);
    data_of(dict)->node_storage = static_cast<int32_t>(node_storage);
}

// The node of key's last byte, or -1. A node without a value counts only with accept_empty. The empty key has none.
int32_t find_node(const dict_data* dd, std::string_view key, bool accept_empty) {
    if (dd->num_nodes == 0 || key.empty()) return -1;
    size_t pos = 0;
    int32_t cur = 0;
    while (cur != -1) {
        const ternary_node& node = dd->nodes[cur];
        int8_t b = key_byte(key, pos);
        if (b == node.letter) {
            if (pos + 1 == key.size()) return node.payload || accept_empty ? cur : -1;
            cur = node.next;
            ++pos;
        } else {
            cur = b > node.letter ? node.right : node.left;
        }
    }
    return -1;
}

// Where the value of key is kept when it holds one, else null. Borrows dd.
datum** value_slot(dict_data* dd, std::string_view key) {
    if (key.empty()) return dd->empty_key ? &dd->empty_key : nullptr;
    int32_t found = find_node(dd, key, false);
    return found < 0 ? nullptr : &dd->nodes[found].payload;
}

void init_node(ternary_node& node, int8_t letter) {
    node.left = node.right = node.next = -1;
    node.payload = nullptr;
    node.letter = letter;
}

// The capacity to regrow to when `needed` nodes must fit: `wanted`, but never more than a block can hold. False
// when even `needed` nodes would not fit.
bool storage_for(int64_t needed, int64_t wanted, int64_t& storage) {
    if (needed > DICT_MAX_NODES) return false;
    storage = std::min(std::max(needed, wanted), DICT_MAX_NODES);
    return true;
}

// The tree has no nodes: key becomes one chain of nodes. Takes over value; false (value untouched) when the
// nodes cannot be held.
bool set_first_key(datum* dict, std::string_view key, datum* value) {
    int64_t n = static_cast<int64_t>(key.size());
    int64_t storage = 0;
    if (data_of(dict)->node_storage < n) {
        if (!storage_for(n, 4 * n + 1, storage)) return false;
        regrow(dict, storage);
    }
    dict_data* dd = data_of(dict);
    for (int64_t k = 0; k < n; ++k) {
        init_node(dd->nodes[k], key_byte(key, static_cast<size_t>(k)));
        dd->nodes[k].next = static_cast<int32_t>(k + 1);
    }
    dd->nodes[n - 1].next = -1;
    dd->nodes[n - 1].payload = value;
    dd->num_nodes = static_cast<int32_t>(n);
    ++dd->num_entries;  // the empty key may already hold a value
    return true;
}

// key has no path in a non-empty tree: appends the nodes for its bytes from where the walk falls off. Takes over
// value; false (value untouched, the tree unchanged) when the nodes cannot be held.
bool add_key_path(datum* dict, std::string_view key, datum* value) {
    dict_data* dd = data_of(dict);
    int32_t last = -1;
    enum class via { left, right, next } how = via::next;
    size_t pos = 0;
    for (int32_t cur = 0; cur != -1;) {
        ternary_node& node = dd->nodes[cur];
        last = cur;
        int8_t b = key_byte(key, pos);
        if (b == node.letter) {
            how = via::next;
            cur = node.next;
            ++pos;  // the walk cannot end on the key's last byte: find_node would have found that node
        } else if (b > node.letter) {
            how = via::right;
            cur = node.right;
        } else {
            how = via::left;
            cur = node.left;
        }
    }
    int64_t m = static_cast<int64_t>(key.size() - pos);
    if (dd->node_storage - dd->num_nodes < m) {
        int64_t needed = dd->num_nodes + m;
        int64_t storage = 0;
        if (!storage_for(needed, needed + needed / 2, storage)) return false;
        regrow(dict, storage);
        dd = data_of(dict);
    }
    // the link is taken only now: a regrow moves the nodes
    ternary_node& from = dd->nodes[last];
    int32_t* link = how == via::left ? &from.left : how == via::right ? &from.right : &from.next;
    int32_t first_new = dd->num_nodes;
    *link = first_new;
    for (int64_t k = 0; k < m; ++k) {
        ternary_node& node = dd->nodes[first_new + k];
        init_node(node, key_byte(key, pos + static_cast<size_t>(k)));
        if (k + 1 < m) node.next = static_cast<int32_t>(first_new + k + 1);
    }
    dd->nodes[first_new + m - 1].payload = value;
    dd->num_nodes = static_cast<int32_t>(first_new + m);
    ++dd->num_entries;
    return true;
}

// Sets key's value in a Dictionary held once. Takes over value; false (value untouched) when the key's nodes
// cannot be held.
bool set_value(datum* dict, std::string_view key, datum* value) {
    dict_data* dd = data_of(dict);
    datum** slot = nullptr;
    if (key.empty()) {
        slot = &dd->empty_key;
    } else {
        int32_t found = find_node(dd, key, true);
        if (found >= 0) slot = &dd->nodes[found].payload;
    }
    if (slot) {
        if (*slot) {
            release_ref(*slot);
        } else {
            ++dd->num_entries;
        }
        *slot = value;
        return true;
    }
    return dd->num_nodes == 0 ? set_first_key(dict, key, value) : add_key_path(dict, key, value);
}

// Appends to key the rest of the smallest key under root that holds a value, in the order left, own, next,
// right; false when none does. A loop with its own stack, since a tree can be as deep as its longest key.
bool first_valued(const dict_data* dd, int32_t root, std::string& key) {
    struct frame {
        int32_t node;
        int stage;  // 0 left to visit, 1 own key, 2 inside next, 3 right visited
    };
    std::vector<frame> stack;
    stack.push_back({root, 0});
    while (!stack.empty()) {
        frame& f = stack.back();
        if (f.node == -1 || f.stage == 3) {
            stack.pop_back();
            continue;
        }
        const ternary_node& node = dd->nodes[f.node];
        if (f.stage == 0) {
            f.stage = 1;
            stack.push_back({node.left, 0});
        } else if (f.stage == 1) {
            key.push_back(static_cast<char>(node.letter));
            if (node.payload) return true;
            f.stage = 2;
            stack.push_back({node.next, 0});
        } else {
            key.pop_back();
            f.stage = 3;
            stack.push_back({node.right, 0});
        }
    }
    return false;
}

// A part of the tree whose keys all come after the key that Next@Dictionary was given.
struct later_part {
    int32_t node;         // subtree root, or the node whose own key is meant
    size_t prefix_len;    // bytes of the given key that every key of the part starts with
    bool own_key;         // the node's own key only
    bool add_letter;      // the part's keys go on with this letter (a next subtree)
    int8_t letter;
};

// The smallest key after k that holds a value, into result. False when there is none or k lies on no path.
bool key_after(const dict_data* dd, std::string_view k, std::string& result) {
    if (k.empty()) return dd->num_nodes != 0 && first_valued(dd, 0, result);
    if (find_node(dd, k, true) < 0) return false;
    std::vector<later_part> parts;
    auto note = [&](int32_t node, size_t prefix_len, bool own_key, bool add_letter, int8_t letter) {
        if (node != -1) parts.push_back({node, prefix_len, own_key, add_letter, letter});
    };
    size_t pos = 0;
    for (int32_t cur = 0; cur != -1;) {
        const ternary_node& node = dd->nodes[cur];
        int8_t b = key_byte(k, pos);
        if (b < node.letter) {
            note(node.right, pos, false, false, 0);
            note(node.next, pos, false, true, node.letter);
            note(cur, pos, true, false, node.letter);
            cur = node.left;
        } else if (b > node.letter) {
            cur = node.right;
        } else if (pos + 1 == k.size()) {
            note(node.right, pos, false, false, 0);
            note(node.next, pos, false, true, node.letter);
            break;
        } else {
            note(node.right, pos, false, false, 0);
            cur = node.next;
            ++pos;
        }
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        result.assign(k.substr(0, it->prefix_len));
        if (it->own_key) {
            if (!dd->nodes[it->node].payload) continue;
            result.push_back(static_cast<char>(it->letter));
            return true;
        }
        if (it->add_letter) result.push_back(static_cast<char>(it->letter));
        if (first_valued(dd, it->node, result)) return true;
    }
    return false;
}

}  // namespace

const datum_ops dictionary_datum_ops = {nullptr, release_dict_contents, retain_dict_contents, false};

datum* new_dictionary(program* prog) {
    datum* dict = new_datum_by_id(DICTIONARY_ID, UNION_GENERIC, block_bytes(DICT_INITIAL_NODES), prog);
    dict_data* dd = data_of(dict);
    dd->num_entries = 0;
    dd->num_nodes = 0;
    dd->node_storage = DICT_INITIAL_NODES;
    dd->empty_key = nullptr;
    return dict;
}

int32_t kvl_dict_index(datum** params, exec_context* ctx) {
    datum* dict = params[0];
    datum* key = params[1];
    datum** slot = value_slot(data_of(dict), string_text(key));
    datum* value = slot ? add_ref(*slot) : nullptr;
    params[0] = value;
    params[1] = nullptr;
    if (!value && ctx) {
        params[1] = yes_no_in(sibling_company(dict->company, YES_NO_ID), false);
    }
    release_ref(key);
    release_ref(dict);
    return 0;
}

int32_t kvl_dict_set(datum** params, exec_context*) {
    datum* dict = own_dict(params[0]);
    datum* key = params[1];
    params[0] = dict;
    std::string_view text = string_text(key);
    if (!set_value(dict, text, params[2])) {
        size_t length = text.size();
        release_inputs(params + 1, 2);
        return fatal_error(-1,
                           "Error: A Dictionary cannot take a key of %zu bytes: its nodes would need more than the "
                           "%lld bytes its block can hold\n",
                           length, static_cast<long long>(INT32_MAX));
    }
    release_ref(key);
    params[1] = params[2] = nullptr;
    return 0;
}

void dict_swap_values(datum* dict, std::string_view a, std::string_view b) {
    dict_data* dd = data_of(dict);
    datum** first = value_slot(dd, a);
    datum** second = value_slot(dd, b);
    if (first && second) std::swap(*first, *second);
}

void dict_remove_key(datum* dict, std::string_view key) {
    dict_data* dd = data_of(dict);
    datum** slot = value_slot(dd, key);
    if (!slot) return;
    release_ref(*slot);
    *slot = nullptr;
    --dd->num_entries;
}

int32_t dict_entry_count(const datum* dict) {
    return static_cast<const dict_data*>(dict->c.generic.data)->num_entries;
}

bool dict_first_key(const datum* dict, std::string& key) {
    const auto* dd = static_cast<const dict_data*>(dict->c.generic.data);
    return dd->empty_key || (dd->num_nodes != 0 && first_valued(dd, 0, key));
}

bool dict_key_after(const datum* dict, std::string_view key, std::string& result) {
    return key_after(static_cast<const dict_data*>(dict->c.generic.data), key, result);
}
