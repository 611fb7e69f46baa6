// List: a block with the entry count and then `capacity` references (c.generic.len is the capacity). A List held
// once is changed in place; a shared one is copied first, so the other holders keep what they had.
#include "builtins/lists.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>

#include "builtins/company_ids.h"
#include "builtins/family.h"
#include "builtins/values.h"
#include "engine/exec_context.h"
#include "engine/report.h"
#include "model/program.h"
#include "runtime/datum.h"

namespace {

// The largest capacity whose block size still fits the 32-bit size that copy_datum takes.
constexpr int32_t LIST_MAX_CAPACITY = static_cast<int32_t>(
    (INT32_MAX - static_cast<int64_t>(sizeof(list_payload))) / static_cast<int64_t>(sizeof(datum*)));

// The accessors borrow the List.
list_payload* payload_of(datum* list) { return static_cast<list_payload*>(list->c.generic.data); }
const list_payload* payload_of(const datum* list) { return static_cast<const list_payload*>(list->c.generic.data); }
int32_t entry_count(const datum* list) { return payload_of(list)->num_entries; }
int32_t capacity_of(const datum* list) { return list->c.generic.len; }

// The payload hooks of the List company: the pool and copy on write call them.
int64_t list_payload_size(const datum* list) { return list_block_bytes(list->c.generic.len); }

void release_list_contents(datum* list) {
    if (list->union_type != UNION_GENERIC) return;
    list_payload* p = payload_of(list);
    if (!p) return;
    for (int32_t i = 0; i < p->num_entries; ++i) release_ref(p->entries[i]);
}

void retain_list_contents(datum* copy) {
    if (copy->union_type != UNION_GENERIC) return;
    list_payload* p = payload_of(copy);
    if (!p) return;
    for (int32_t i = 0; i < p->num_entries; ++i) add_ref(p->entries[i]);
}

// Returns an owned empty List of the given capacity.
datum* new_list_of(company* list_company, int32_t capacity) {
    datum* list = new_datum(list_company, UNION_GENERIC, static_cast<int32_t>(list_block_bytes(capacity)));
    datum_set_len(list, capacity);
    payload_of(list)->num_entries = 0;
    return list;
}

// Gives a List held once a block of `capacity` entries; the datum and its entries stay, only the block grows.
void regrow(datum* list, int32_t capacity) {
    datum_resize_block(list, static_cast<int32_t>(list_block_bytes(capacity)));
    datum_set_len(list, capacity);
}

// Takes over list; returns a List only the caller holds, with room for at least `needed` entries. A List held
// once is regrown to exactly `needed` when it is too small; a shared one is copied with `copy_capacity` entries
// (at least `needed` and its entry count).
datum* own_list(datum* list, int32_t needed, int32_t copy_capacity) {
    if (is_unshared(list)) {
        if (capacity_of(list) < needed) regrow(list, needed);
        return list;
    }
    datum* copy = copy_datum(list, static_cast<int32_t>(list_block_bytes(copy_capacity)));
    if (copy != list) datum_set_len(copy, copy_capacity);  // copy_datum keeps the source's capacity
    return copy;
}

// Takes over the `count` inputs of a call that fails: releases them and leaves every output empty.
void drop_inputs(datum** params, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        release_ref(params[i]);
        params[i] = nullptr;
    }
}

int32_t index_error(datum** params, int32_t count, const char* method, int64_t index, int32_t length) {
    drop_inputs(params, count);
    return fatal_error(-1, "Error: Worker %s was given index %lld, outside the List of length %d\n", method,
                       static_cast<long long>(index), length);
}

int32_t too_long_error(datum** params, int32_t count, const char* method, int64_t index) {
    drop_inputs(params, count);
    return fatal_error(-1, "Error: Worker %s was given index %lld, too large for a List\n", method,
                       static_cast<long long>(index));
}

// Borrows params[slot], a Whole Number.
int32_t index_input(datum** params, int32_t slot) { return params[slot]->c.integers.num_a; }

// Borrows list: the first entry at or after `from` that is not empty, or the entry count.
int32_t next_filled(const datum* list, int32_t from) {
    const list_payload* p = payload_of(list);
    int32_t k = std::max(from, 0);
    while (k < p->num_entries && !p->entries[k]) ++k;
    return k;
}

}  // namespace

const datum_ops list_datum_ops = {list_payload_size, release_list_contents, retain_list_contents};

datum* new_list(program* prog) { return new_list_of(&prog->companylist[LIST_ID], LIST_INITIAL_CAPACITY); }

int32_t list_new(datum** params, exec_context* ctx) {
    params[0] = new_list(context_program(ctx));
    return 0;
}

// A List held once with a free slot takes the value in place; a full one grows by one slot; a shared one is
// copied (same capacity when it has a free slot).
int32_t list_append(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t count = entry_count(list);
    if (count >= LIST_MAX_CAPACITY) return too_long_error(params, 2, "Append@List", count);
    int32_t grown = std::max(capacity_of(list), count + 1);
    list = own_list(list, count + 1, grown);
    list_payload* p = payload_of(list);
    p->entries[p->num_entries++] = params[1];
    params[0] = list;
    params[1] = nullptr;
    return 0;
}

int32_t list_insert(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t index = index_input(params, 1);
    int32_t count = entry_count(list);
    if (index < 0 || index > count) return index_error(params, 3, "Insert@List", index, count);
    if (count >= LIST_MAX_CAPACITY) return too_long_error(params, 3, "Insert@List", index);
    release_ref(params[1]);
    list = own_list(list, count + 1, count + 1);
    list_payload* p = payload_of(list);
    std::memmove(&p->entries[index + 1], &p->entries[index], sizeof(datum*) * static_cast<size_t>(count - index));
    p->entries[index] = params[2];
    ++p->num_entries;
    params[0] = list;
    params[1] = params[2] = nullptr;
    return 0;
}

int32_t list_remove(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t index = index_input(params, 1);
    int32_t count = entry_count(list);
    if (index < 0 || index >= count) return index_error(params, 2, "Remove@List", index, count);
    release_ref(params[1]);
    list = own_list(list, 0, count > 1 ? count + 1 : count);
    list_payload* p = payload_of(list);
    release_ref(p->entries[index]);
    std::memmove(&p->entries[index], &p->entries[index + 1], sizeof(datum*) * static_cast<size_t>(count - index - 1));
    --p->num_entries;
    params[0] = list;
    params[1] = nullptr;
    return 0;
}

// Setting past the end makes the skipped entries empty and leaves room for half again the new length.
int32_t kvl_list_set(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t index = index_input(params, 1);
    int32_t count = entry_count(list);
    if (index < 0) return index_error(params, 3, "Set@List", index, count);
    int64_t end = std::max<int64_t>(count, static_cast<int64_t>(index) + 1);
    int64_t room = end + end / 2;
    if (index >= count && room > LIST_MAX_CAPACITY) return too_long_error(params, 3, "Set@List", index);
    release_ref(params[1]);
    if (index < count) {
        list = own_list(list, 0, capacity_of(list));
        release_ref(payload_of(list)->entries[index]);
    } else {
        list = own_list(list, static_cast<int32_t>(room), static_cast<int32_t>(room));
        list_payload* p = payload_of(list);
        for (int32_t k = count; k < index; ++k) p->entries[k] = nullptr;
        p->num_entries = static_cast<int32_t>(end);
    }
    payload_of(list)->entries[index] = params[2];
    params[0] = list;
    params[1] = params[2] = nullptr;
    return 0;
}

int32_t list_swap(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t i = index_input(params, 1), j = index_input(params, 2);
    int32_t count = entry_count(list);
    if (i < 0 || i >= count) return index_error(params, 3, "Swap@List", i, count);
    if (j < 0 || j >= count) return index_error(params, 3, "Swap@List", j, count);
    release_ref(params[1]);
    release_ref(params[2]);
    params[1] = params[2] = nullptr;
    if (i != j) {
        list = own_list(list, 0, capacity_of(list));
        list_payload* p = payload_of(list);
        std::swap(p->entries[i], p->entries[j]);
    }
    params[0] = list;
    return 0;
}

// Output 0: entry i; output 1: No, when i is outside the List or the entry is empty.
int32_t list_index(datum** params, exec_context* ctx) {
    datum* list = params[0];
    int32_t index = index_input(params, 1);
    release_ref(params[1]);
    const list_payload* p = payload_of(list);
    datum* entry = index >= 0 && index < p->num_entries ? p->entries[index] : nullptr;
    params[0] = add_ref(entry);
    params[1] = nullptr;
    if (!entry) params[1] = new_yes_no(false, context_program(ctx));
    release_ref(list);
    return 0;
}

int32_t list_length(datum** params, exec_context* ctx) {
    int32_t count = entry_count(params[0]);
    release_ref(params[0]);
    params[0] = new_whole_number(count, context_program(ctx));
    return 0;
}

// Output 0: the index of the first entry that is not empty (the entry count when all are empty); output 1:
// the List itself, when it has no entries.
int32_t list_first(datum** params, exec_context* ctx) {
    datum* list = params[0];
    if (entry_count(list) == 0) {
        params[0] = nullptr;
        params[1] = list;
        return 0;
    }
    int32_t first = next_filled(list, 0);
    release_ref(list);
    params[0] = new_whole_number(first, context_program(ctx));
    params[1] = nullptr;
    return 0;
}

// Output 0: the index of the next entry after i that is not empty; output 1: the List, when there is none.
int32_t list_next(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t index = index_input(params, 1);
    int32_t count = entry_count(list);
    if (index < -1) return index_error(params, 2, "Next@List", index, count);
    int64_t from = static_cast<int64_t>(index) + 1;
    int32_t next = from >= count ? count : next_filled(list, static_cast<int32_t>(from));
    if (next >= count) {
        release_ref(params[1]);
        params[0] = nullptr;
        params[1] = list;
        return 0;
    }
    release_ref(list);
    datum* out = copy_datum(params[1], 0);
    out->c.integers.num_a = next;
    params[0] = out;
    params[1] = nullptr;
    return 0;
}

namespace {

constexpr uint16_t L = LIST_ID;
constexpr uint16_t W = WHOLE_NUMBER_ID;

constexpr builtin_row LIST_ROWS[] = {
    {"Index@List", 2, 2, 0, list_index, {L, W}},
    {"Append@List", 2, 1, 0, list_append, {L, ANY_TYPE_ID}},
    {"Swap@List", 3, 1, 0, list_swap, {L, W, W}},
    {"Insert@List", 3, 1, 0, list_insert, {L, W, ANY_TYPE_ID}},
    {"Remove@List", 2, 1, 0, list_remove, {L, W}},
    {"Set@List", 3, 1, 0, kvl_list_set, {L, W, ANY_TYPE_ID}},
    {"Length@List", 1, 1, 0, list_length, {L}},
    {"New@List", 0, 1, 0, list_new, {}},
    {"First@List", 1, 2, 0, list_first, {L}},
    {"Next@List", 2, 2, 0, list_next, {L, W}},
};

}  // namespace

void register_lists(program* prog) {
    company* list = create_builtin_company(prog, "List", 7, 1);
    list->ops = &list_datum_ops;
    add_comp_room(list, "Length", 0, 0, ROOM_NONE, ROOM_LONG);
    register_rows(prog, LIST_ROWS, static_cast<int32_t>(std::size(LIST_ROWS)));
}
