// Windows and widgets (windowed build only): the companies and their rows. The functions are not in this version
// yet; each row reports that.
#include <iterator>

#include "values/company_ids.h"
#include "builtins/family.h"

namespace {

constexpr uint16_t S = STRING_ID;
constexpr uint16_t R = REAL_NUMBER_ID;

constexpr builtin_row WINDOW_ROWS[] = {
    UNAVAILABLE_ROW("New@Window", 3, 1, {S, R, R}),
    UNAVAILABLE_ROW("Add Widget@Window", 5, 1, {WINDOW_ID, S, ANY_TYPE_ID, R, R}),
    UNAVAILABLE_ROW("Show@Window", 3, 1, {WINDOW_ID, R, R}),
};

constexpr builtin_row SCREEN_WINDOW_ROWS[] = {
    UNAVAILABLE_ROW("Get Value@Screen Window", 2, 1, {SCREEN_WINDOW_ID, S}),
    UNAVAILABLE_ROW("Set Value@Screen Window", 3, 0, {SCREEN_WINDOW_ID, S, S}),
    UNAVAILABLE_ROW("Wait Close@Screen Window", 1, 1, {SCREEN_WINDOW_ID}),
};

constexpr builtin_row BUTTON_ROWS[] = {
    UNAVAILABLE_ROW("New@Button", 3, 1, {S, R, R}),
    UNAVAILABLE_ROW("Set Handler@Button", 3, 1, {BUTTON_ID, S, WORKER_ID}),
};

constexpr builtin_row INPUT_BOX_ROWS[] = {
    UNAVAILABLE_ROW("New@Input Box", 3, 1, {S, R, R}),
    UNAVAILABLE_ROW("Set Type@Input Box", 2, 1, {INPUT_BOX_ID, S}),
};

}  // namespace

void register_windows(program* prog) {
    create_builtin_company(prog, "Window", 3, 0);
    register_rows(prog, WINDOW_ROWS);
    create_builtin_company(prog, "Screen Window", 3, 0);
    register_rows(prog, SCREEN_WINDOW_ROWS);
    create_builtin_company(prog, "Button", 2, 0);
    register_rows(prog, BUTTON_ROWS);
    create_builtin_company(prog, "Input Box", 2, 0);
    register_rows(prog, INPUT_BOX_ROWS);
}
