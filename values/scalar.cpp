/*
 * Makes Whole Number, Real Number and Yes/No datums, and keeps one block of ready-made values per
 * company for Yes/No and a fixed range of whole numbers. make_shared_scalars fills the blocks,
 * whole_number_in looks there before it allocates, and free_shared_values gives a block back.
 */
#include "values/scalar.h"

#include <atomic>
#include <cstdlib>

#include "runtime/datum.h"
#include "values/company.h"
#include "values/company_ids.h"

namespace {

constexpr int32_t SHARED_WHOLE_COUNT = SHARED_WHOLE_MAX - SHARED_WHOLE_MIN + 1;

// Fills a block of values made once, num_a running from `first`, and publishes it in comp.
void share_values(company* comp, int32_t first, int32_t count) {
    // A repeated call keeps the published block, whose datums may already be in use.
    if (shared_values_of(comp)) return;
    auto* values = static_cast<datum*>(calloc(static_cast<size_t>(count), sizeof(datum)));
    if (!values) heap_exhausted();
    // Value v sits at index v - first; for Yes/No, index 0 is No and 1 is Yes.
    for (int32_t i = 0; i < count; ++i) make_shared_forever(&values[i], comp, first + i);
    // release: the values are whole before a reader on another thread finds them
    std::atomic_ref(comp->shared_values).store(values, std::memory_order_release);
}

}  // namespace

datum* whole_number_in(company* whole, int32_t value) {
    if (datum* shared = shared_whole_number(whole, value)) return shared;
    datum* d = new_datum(whole, UNION_INTEGERS, 0);
    d->c.integers.num_a = value;
    d->c.integers.num_b = 0;
    return d;
}

datum* with_fresh_whole_value(datum* number, int32_t value) {
    // A number with other holders is copied first, so they keep their value.
    datum* out = copy_datum(number, 0);
    out->c.integers.num_a = value;
    return out;
}

datum* new_whole_number(int32_t value, program* prog) {
    return whole_number_in(value_company_of_builtin(prog, WHOLE_NUMBER_ID), value);
}

datum* new_real_number(double value, program* prog) {
    datum* d = new_datum_by_id(REAL_NUMBER_ID, UNION_REAL, 0, prog);
    d->c.real = value;
    return d;
}

datum* fresh_yes_no(company* yes_no, bool yes) {
    datum* d = new_datum(yes_no, UNION_INTEGERS, 0);
    d->c.integers.num_a = yes ? 1 : 0;
    d->c.integers.num_b = 0;
    return d;
}

void make_shared_scalars(program* prog) {
    // Both ids index companylist, so neither block is made until both companies are published.
    if (published_company_count(prog) <= WHOLE_NUMBER_ID || published_company_count(prog) <= YES_NO_ID) return;
    share_values(&prog->companylist[WHOLE_NUMBER_ID], SHARED_WHOLE_MIN, SHARED_WHOLE_COUNT);
    share_values(&prog->companylist[YES_NO_ID], 0, 2);
}

void free_shared_values(company* comp) {
    // One free ends every datum of the block, so none may still be in use.
    free(comp->shared_values);
    comp->shared_values = nullptr;
}
