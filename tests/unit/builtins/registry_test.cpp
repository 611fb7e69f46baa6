/*
 * Runs the shared registry checks for the console build and pins the ids and slots that result
 * when no window companies are registered.
 */
#include "registry_checks.h"

TEST_F(registry_test, console_build_has_no_window_companies_or_workers) {
    for (const char* name : {"Window", "Screen Window", "Button", "Input Box"})
        EXPECT_EQ(find_company_by_name(prog, name), nullptr) << name;
    EXPECT_STREQ(definition_at(prog, 83)->name, "New@Net Client");
    EXPECT_STREQ(definition_at(prog, 95)->name, "Find Worker@Program");
    // Slot 95 is the last one used.
    EXPECT_EQ(definition_at(prog, 96), nullptr);
    EXPECT_EQ(NET_CLIENT_ID, 9);
    EXPECT_EQ(PROGRAM_ID, 11);
}
