// The List methods. What a List is, New and Append are in values/list.h.
#include "builtins/lists.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "builtins/family.h"
#include "engine/exec_context.h"
#include "model/program.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/list.h"
#include "values/scalar.h"

namespace {

// `count` is how many inputs to release, not the number of entries; `length` is the entry count
// for the message. Call it while those inputs are all still held: it releases them itself, so a
// method checks its indexes before it lets go of anything.
int32_t index_error(datum** params, int32_t count, const char* method, int64_t index, int32_t length) {
    return report_bad_argument(params, count, "Error: Worker %s was given index %lld, outside the List of length %d\n",
                               method, static_cast<long long>(index), length);
}

// Borrows params[slot], a Whole Number.
int32_t index_input(datum** params, int32_t slot) { return params[slot]->c.integers.num_a; }

// Borrows list: the first entry at or after `from` that is not empty, or the entry count.
int32_t next_filled(const datum* list, int32_t from) {
    const list_payload* p = list_payload_of(list);
    // A negative `from` starts at entry 0. A `from` beyond the entry count would come back
    // unchanged, so callers must keep it at or below the count.
    int32_t k = std::max(from, 0);
    while (k < p->num_entries && !p->entries[k]) ++k;
    return k;
}

}  // namespace

int32_t list_new(datum** params, exec_context* ctx) {
    params[0] = new_list(context_program(ctx));
    return 0;
}

// An index equal to the entry count is allowed and adds at the end. The checks come first because
// the error reports take over all three inputs.
int32_t list_insert(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t index = index_input(params, 1);
    int32_t count = list_entry_count(list);
    if (index < 0 || index > count) return index_error(params, 3, "Insert@List", index, count);
    if (count >= LIST_MAX_CAPACITY) return list_too_long_error(params, 3, "Insert@List", index);
    release_ref(params[1]);
    list = own_list(list, count + 1, count + 1);
    list_payload* p = list_payload_of(list);
    // Opens a gap by moving pointers, so no reference count changes. With 3 entries and index 1,
    // two pointers move from slots 1 and 2 to slots 2 and 3; at index 3 nothing moves.
    std::memmove(&p->entries[index + 1], &p->entries[index], sizeof(datum*) * static_cast<size_t>(count - index));
    p->entries[index] = params[2];
    ++p->num_entries;
    params[0] = list;
    // The List now holds the reference that came in as params[2], so the slot is cleared rather
    // than left as a second owner.
    params[1] = params[2] = nullptr;
    return 0;
}

// Unlike in Insert@List, the index must name an existing entry, so an empty List is always an
// error here.
int32_t list_remove(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t index = index_input(params, 1);
    int32_t count = list_entry_count(list);
    if (index < 0 || index >= count) return index_error(params, 2, "Remove@List", index, count);
    release_ref(params[1]);
    list = own_list(list, 0, count > 1 ? count + 1 : count);
    list_payload* p = list_payload_of(list);
    release_ref(p->entries[index]);
    // Closes the gap: with 4 entries and index 1, two pointers move down by one. The slot after
    // the new end keeps a stale pointer that `num_entries` no longer covers.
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
    int32_t count = list_entry_count(list);
    if (index < 0) return index_error(params, 3, "Set@List", index, count);
    // Worked out in 64 bits, since index + 1 would overflow for the largest index. With 3 entries
    // and index 9, `end` is 10 and `room` becomes 15; with index 1, `end` stays 3.
    int64_t end = std::max<int64_t>(count, static_cast<int64_t>(index) + 1);
    if (index >= count && end > LIST_MAX_CAPACITY) return list_too_long_error(params, 3, "Set@List", index);
    // the room to spare never takes a List past what it can hold
    int64_t room = std::min<int64_t>(end + end / 2, LIST_MAX_CAPACITY);
    release_ref(params[1]);
    // Replacing an entry leaves the entry count alone and must first release the reference the
    // slot held.
    if (index < count) {
        list = own_list(list, 0, list_capacity(list));
        release_ref(list_payload_of(list)->entries[index]);
    } else {
        list = own_list(list, static_cast<int32_t>(room), static_cast<int32_t>(room));
        list_payload* p = list_payload_of(list);
        // The skipped slots must be emptied before the count covers them, since other methods read
        // each slot below the count as a pointer or null. With 3 entries and index 9 these are
        // slots 3 to 8.
        for (int32_t k = count; k < index; ++k) p->entries[k] = nullptr;
        p->num_entries = static_cast<int32_t>(end);
    }
    list_payload_of(list)->entries[index] = params[2];
    params[0] = list;
    params[1] = params[2] = nullptr;
    return 0;
}

// Both indexes are checked before any input is released, and i is reported first when both are
// wrong.
int32_t list_swap(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t i = index_input(params, 1), j = index_input(params, 2);
    int32_t count = list_entry_count(list);
    if (i < 0 || i >= count) return index_error(params, 3, "Swap@List", i, count);
    if (j < 0 || j >= count) return index_error(params, 3, "Swap@List", j, count);
    release_ref(params[1]);
    release_ref(params[2]);
    params[1] = params[2] = nullptr;
    // With equal indexes there is nothing to change, so the List is passed on without going
    // through own_list.
    if (i != j) {
        list = own_list(list, 0, list_capacity(list));
        list_payload* p = list_payload_of(list);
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
    const list_payload* p = list_payload_of(list);
    // An index outside the List, negative ones included, is treated like an empty entry instead of
    // ending in a fatal error.
    datum* entry = index >= 0 && index < p->num_entries ? p->entries[index] : nullptr;
    // The entry gets its own reference before the List is released below, because the List may
    // hold the last one.
    params[0] = add_ref(entry);
    params[1] = nullptr;
    if (!entry) params[1] = new_yes_no(false, context_program(ctx));
    release_ref(list);
    return 0;
}

int32_t list_length(datum** params, exec_context* ctx) {
    // The count is read first, as the release may free the List.
    int32_t count = list_entry_count(params[0]);
    release_ref(params[0]);
    params[0] = new_whole_number(count, context_program(ctx));
    return 0;
}

// Output 0: the index of the first entry that is not empty (the entry count when all are empty); output 1:
// the List itself, when it has no entries.
int32_t list_first(datum** params, exec_context* ctx) {
    datum* list = params[0];
    if (list_entry_count(list) == 0) {
        params[0] = nullptr;
        // The List's reference moves from slot 0 to slot 1, so nothing is added or released.
        params[1] = list;
        return 0;
    }
    // A List of two empty entries gives 2 here, with output 1 empty; only a List without entries
    // is handed back.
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
    int32_t count = list_entry_count(list);
    // An index of -1 is accepted and starts the search at entry 0.
    if (index < -1) return index_error(params, 2, "Next@List", index, count);
    int64_t from = static_cast<int64_t>(index) + 1;
    // The comparison is made in 64 bits before narrowing, so even the largest index is simply past
    // the end. With entries a, empty, c, index 0 gives 2, and index 2 finds none.
    int32_t next = from >= count ? count : next_filled(list, static_cast<int32_t>(from));
    if (next >= count) {
        release_ref(params[1]);
        params[0] = nullptr;
        params[1] = list;
        return 0;
    }
    release_ref(list);
    // The index input is passed on to carry the result in output 0, so slot 1 is cleared without a
    // release.
    params[0] = with_whole_value(params[1], next);
    params[1] = nullptr;
    return 0;
}

namespace {

constexpr uint16_t L = LIST_ID;
constexpr uint16_t W = WHOLE_NUMBER_ID;

// Each row's input count must match the slots its function reads and the number it gives to the
// error reports, such as 3 for Set@List and 2 for Next@List.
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
    register_rows(prog, LIST_ROWS);
}
