/*
 * Finds the company for a type id by walking from a program through its vocabulary links, and
 * makes datums of the company found.
 */
#include "values/company.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/datum.h"

company* value_company(program* prog, uint16_t type_id) {
    while (prog && type_id >= published_company_count(prog)) prog = prog->vocabulary;
    return prog ? &prog->companylist[type_id] : nullptr;
}

company* value_company_of_builtin_searched(program* prog, uint16_t type_id) {
    company* comp = value_company(prog, type_id);
    if (!comp) {
        printf("Internal error: there is no company with id %d\n", type_id);
        // The flush comes before abort, which need not write out buffered output.
        fflush(stdout);
        abort();
    }
    return comp;
}

datum* new_datum_by_id(uint16_t type_id, uint8_t union_type, int32_t size, program* prog) {
    return new_datum(value_company_of_builtin(prog, type_id), union_type, size);
}
