#include "values/company.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/datum.h"

datum* new_datum_by_id(uint16_t type_id, uint8_t union_type, int32_t size, program* prog) {
    if (type_id >= prog->num_companies) {
        printf("Internal error: there is no company with id %d\n", type_id);
        fflush(stdout);
        abort();
    }
    return new_datum(&prog->companylist[type_id], union_type, size);
}
