// Worker and Program: the companies and their rows. The functions are not in this version yet; each row
// reports that.
#include <iterator>

#include "values/company_ids.h"
#include "builtins/family.h"

namespace {

constexpr uint16_t K = WORKER_ID;
constexpr uint16_t W = WHOLE_NUMBER_ID;
constexpr uint16_t S = STRING_ID;
constexpr uint16_t P = PROGRAM_ID;

constexpr builtin_row WORKER_ROWS[] = {
    UNAVAILABLE_ROW("<String@Worker", 1, 1, {S}),
    UNAVAILABLE_ROW("Do@Worker", 2, 1, {K, LIST_ID}),
    UNAVAILABLE_ROW("Set Input@Worker", 3, 1, {K, W, ANY_TYPE_ID}),
    UNAVAILABLE_ROW("Add Worker Call@Worker", 2, 2, {K, K}),
    UNAVAILABLE_ROW("Add Wire@Worker", 5, 1, {K, W, W, W, W}),
    UNAVAILABLE_ROW("Add Constant@Worker", 2, 2, {K, ANY_TYPE_ID}),
    UNAVAILABLE_ROW("Add Input@Worker", 3, 2, {K, S, W}),
    UNAVAILABLE_ROW("Add Output@Worker", 3, 2, {K, S, W}),
    UNAVAILABLE_ROW("New@Worker", 1, 1, {S}),
};

constexpr builtin_row PROGRAM_ROWS[] = {
    UNAVAILABLE_ROW("New@Program", 0, 1, {}),
    UNAVAILABLE_ROW("New Worker@Program", 2, 2, {P, S}),
    UNAVAILABLE_ROW("Add Worker@Program", 2, 2, {P, K}),
    UNAVAILABLE_ROW("Add Builtins@Program", 1, 1, {P}),
    UNAVAILABLE_ROW("Run@Program", 2, 1, {P, ANY_TYPE_ID}),
    UNAVAILABLE_ROW("Find Worker@Program", 2, 1, {P, S}),
};

}  // namespace

void register_worker_company(program* prog) {
    create_builtin_company(prog, "Worker", 3, 0);
    register_rows(prog, WORKER_ROWS);
}

void register_program_company(program* prog) {
    create_builtin_company(prog, "Program", 5, 0);
    register_rows(prog, PROGRAM_ROWS);
}
