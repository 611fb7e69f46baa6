/*
 * Checks that a constant entry holds a value built from its text when it is added, and that a full
 * body refuses one.
 */
#include <gtest/gtest.h>

#include "values/company_ids.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "model_test_support.h"
#include "runtime/datum.h"

namespace {

// Companies at the builtin ids, so that constants have a company to belong to.
program* program_with_value_companies() {
    program* prog = test_program();
    // No id is passed to create_company, so ids follow the order of creation; the loop therefore
    // has to count up from 0 without gaps.
    for (int32_t id = 0; id < BUILTIN_COMPANY_COUNT; ++id) {
        create_company(prog, id == WHOLE_NUMBER_ID ? "Whole Number" : "C", 0, 0, 0);
    }
    return prog;
}

TEST(constants, entry_holds_the_value_made_from_its_text) {
    program* prog = program_with_value_companies();
    worker_def* def = custom_def(prog, "W");
    int32_t i = add_constant(def, "42", 1, 1);
    ASSERT_EQ(i, 0);
    const worker_entry& e = entry(def, i);
    EXPECT_EQ(e.type, ENTRY_CONSTANT);
    EXPECT_EQ(e.num_inputs, 0);
    EXPECT_EQ(e.num_outputs, 1);
    EXPECT_EQ(e.category, 1);
    EXPECT_STREQ(e.name, "42");
    ASSERT_NE(e.value_index.constant, nullptr);
    // The text 42 has become a whole number: its company is the one at WHOLE_NUMBER_ID, and the
    // number itself is in num_a.
    EXPECT_EQ(e.value_index.constant->company->type_id, WHOLE_NUMBER_ID);
    EXPECT_EQ(e.value_index.constant->c.integers.num_a, 42);
}

TEST(constants, a_full_body_takes_no_constant) {
    program* prog = program_with_value_companies();
    worker_def* def = custom_def(prog, "W");
    // The filling entries share one name, which works because generic_add_to_def makes a new entry
    // each time.
    for (int32_t i = 0; i < BODY_MAX_ENTRIES; ++i) generic_add_to_def(def, "e", 1, ENTRY_LOCAL, 1, 1, 1, 1);
    EXPECT_EQ(add_constant(def, "7", 1, 1), BODY_FULL);
    EXPECT_EQ(body(def)->num_workers, BODY_MAX_ENTRIES);
}

}  // namespace
