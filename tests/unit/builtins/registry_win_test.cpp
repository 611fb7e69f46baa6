/*
 * Runs the shared registry checks for the windowed build and pins where the window companies and
 * their rows fall.
 */
#include "registry_checks.h"

TEST_F(registry_test, windowed_build_has_the_window_companies_and_their_rows) {
    EXPECT_EQ(find_company_by_name(prog, "Window")->type_id, 9);
    EXPECT_EQ(find_company_by_name(prog, "Input Box")->type_id, 12);
    EXPECT_STREQ(definition_at(prog, 83)->name, "New@Window");
    // The window rows fill slots 83 to 92, ten in all, which moves Find Worker@Program from 95 to
    // 105.
    EXPECT_STREQ(definition_at(prog, 92)->name, "Set Type@Input Box");
    EXPECT_STREQ(definition_at(prog, 105)->name, "Find Worker@Program");
    EXPECT_EQ(prog->companylist[SCREEN_WINDOW_ID].num_methods, 3);
    EXPECT_EQ(prog->companylist[BUTTON_ID].num_methods, 2);
}
