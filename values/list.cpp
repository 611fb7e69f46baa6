#include "values/list.h"

#include <algorithm>

#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company.h"
#include "values/company_ids.h"

namespace {

// The payload hooks of the List company: the pool and copy on write call them.
int64_t list_payload_size(const datum* list) { return list_block_bytes(list->c.generic.len); }

void release_list_contents(datum* list) {
    if (list->union_type != UNION_GENERIC) return;
    list_payload* p = list_payload_of(list);
    if (!p) return;
    for (int32_t i = 0; i < p->num_entries; ++i) release_ref(p->entries[i]);
}

void retain_list_contents(datum* copy) {
    if (copy->union_type != UNION_GENERIC) return;
    list_payload* p = list_payload_of(copy);
    if (!p) return;
    for (int32_t i = 0; i < p->num_entries; ++i) add_ref(p->entries[i]);
}

// Returns an owned empty List of the given capacity.
datum* new_list_of(company* list_company, int32_t capacity) {
    datum* list = new_datum(list_company, UNION_GENERIC, static_cast<int32_t>(list_block_bytes(capacity)));
    datum_set_len(list, capacity);
    list_payload_of(list)->num_entries = 0;
    return list;
}

// Gives a List held once a block of `capacity` entries; the datum and its entries stay, only the block grows.
void regrow(datum* list, int32_t capacity) {
    datum_resize_block(list, static_cast<int32_t>(list_block_bytes(capacity)));
    datum_set_len(list, capacity);
}

}  // namespace

const datum_ops list_datum_ops = {list_payload_size, release_list_contents, retain_list_contents, false};

datum* new_list(program* prog) { return new_list_of(value_company(prog, LIST_ID), LIST_INITIAL_CAPACITY); }

datum* own_list(datum* list, int32_t needed, int32_t copy_capacity) {
    if (is_unshared(list)) {
        if (list_capacity(list) < needed) regrow(list, needed);
        return list;
    }
    // a copy's room to spare (Remove asks for one entry more) never goes past the largest List, whose block size
    // is the largest that fits the size copy_datum takes
    copy_capacity = std::min(copy_capacity, LIST_MAX_CAPACITY);
    datum* copy = copy_datum(list, static_cast<int32_t>(list_block_bytes(copy_capacity)));
    if (copy != list) datum_set_len(copy, copy_capacity);  // copy_datum keeps the source's capacity
    return copy;
}

int32_t list_too_long_error(datum** params, int32_t count, const char* method, int64_t index) {
    release_inputs(params, count);
    return fatal_error(-1, "Error: Worker %s was given index %lld, too large for a List\n", method,
                       static_cast<long long>(index));
}

// A List held once with a free slot takes the value in place; a full one grows by one slot; a shared one is
// copied (same capacity when it has a free slot).
int32_t list_append(datum** params, exec_context*) {
    datum* list = params[0];
    int32_t count = list_entry_count(list);
    if (count >= LIST_MAX_CAPACITY) return list_too_long_error(params, 2, "Append@List", count);
    int32_t grown = std::max(list_capacity(list), count + 1);
    list = own_list(list, count + 1, grown);
    list_payload* p = list_payload_of(list);
    p->entries[p->num_entries++] = params[1];
    params[0] = list;
    params[1] = nullptr;
    return 0;
}
