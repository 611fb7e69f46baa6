#include "values/scalar.h"

#include "runtime/datum.h"
#include "values/company.h"
#include "values/company_ids.h"

datum* new_whole_number(int32_t value, program* prog) {
    datum* d = new_datum_by_id(WHOLE_NUMBER_ID, UNION_INTEGERS, 0, prog);
    d->c.integers.num_a = value;
    d->c.integers.num_b = 0;
    return d;
}

datum* new_real_number(double value, program* prog) {
    datum* d = new_datum_by_id(REAL_NUMBER_ID, UNION_REAL, 0, prog);
    d->c.real = value;
    return d;
}

datum* new_yes_no(bool yes, program* prog) {
    datum* d = new_datum_by_id(YES_NO_ID, UNION_INTEGERS, 0, prog);
    d->c.integers.num_a = yes ? 1 : 0;
    d->c.integers.num_b = 0;
    return d;
}
