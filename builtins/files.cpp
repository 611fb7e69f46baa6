// File: the company and its rows. The functions are not in this version yet; each row reports that.
#include <iterator>

#include "builtins/company_ids.h"
#include "builtins/family.h"

namespace {

constexpr uint16_t F = FILE_ID;

constexpr builtin_row FILE_ROWS[] = {
    UNAVAILABLE_ROW("<String@File", 1, 1, {STRING_ID}),
    UNAVAILABLE_ROW("Get FString@File", 2, 2, {F, WHOLE_NUMBER_ID}),
    UNAVAILABLE_ROW("Get DString@File", 2, 4, {F, ANY_TYPE_ID}),
    UNAVAILABLE_ROW("Get Byte@File", 1, 3, {F}),
    UNAVAILABLE_ROW("Get Word@File", 1, 3, {F}),
    UNAVAILABLE_ROW("Get Long@File", 1, 3, {F}),
    UNAVAILABLE_ROW("Put String@File", 2, 1, {F, STRING_ID}),
    UNAVAILABLE_ROW("Length@File", 1, 1, {F}),
};

}  // namespace

void register_files(program* prog) {
    create_builtin_company(prog, "File", 7, 0);
    register_rows(prog, FILE_ROWS, static_cast<int32_t>(std::size(FILE_ROWS)));
}
