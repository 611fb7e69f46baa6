/*
 * Checks what registration puts into the fixture's program: the companies and their ids, the
 * definition slots with their signatures, the method counts of companies, and List's room and
 * hooks. Definitions lie in a chain of deflist blocks, so definition_at and definition_count walk
 * that chain and let the tests speak of one running slot number. WINDOWED_BUILD picks which names
 * and rows are expected, and the ids and slots after the skipped ones close up. The last two tests
 * change the program further, by a second registration and by one more row, and look at what was
 * added behind the first set.
 */
#pragma once
// Registry tests that hold in both builds; each build's test program includes them once.
#include <gtest/gtest.h>

#include <string>

#include "builtins/family.h"
#include "builtins_test_support.h"
#include "expected_rows.h"

// Borrows prog: the definition in the given slot, counted across the deflist blocks.
inline worker_def* definition_at(program* prog, int32_t slot) {
    deflist_block* block = prog->deflist;
    // Each block passed takes its whole capacity off slot, not its count. With blocks of 100, slot
    // 105 would become slot 5 of the second block. This gives running numbers as long as the
    // blocks before the last are full.
    while (block && slot >= block->capacity) {
        slot -= block->capacity;
        block = block->next;
    }
    // A slot within the capacity but at or past count has not been given out yet, so it gives null
    // just as the end of the chain does. Callers pass a slot of zero or more.
    if (!block || slot >= block->count) return nullptr;
    return &block->slots[slot];
}

// Counts used entries, including the unnamed slot 0, which is why the tests compare with
// BUILTIN_WORKER_COUNT + 1.
inline int32_t definition_count(program* prog) {
    int32_t count = 0;
    for (deflist_block* block = prog->deflist; block; block = block->next) count += block->count;
    return count;
}

// The position in this array is the expected type id. The four window names stand at 9 to 12, so
// Net Client has id 13 with them and 9 without them.
inline const char* const BUILTIN_COMPANY_NAMES[] = {
    "Any Type", "Yes No",        "String", "Whole Number", "Real Number", "List",       "Dictionary", "File",
    "Worker",   "Window",        "Screen Window", "Button", "Input Box",  "Net Client", "Global Store", "Program",
};

using registry_test = builtin_fixture;

TEST_F(registry_test, creates_the_companies_of_this_build_in_id_order) {
    ASSERT_EQ(prog->num_companies, BUILTIN_COMPANY_COUNT);
    int32_t id = 0;
    for (const char* name : BUILTIN_COMPANY_NAMES) {
        std::string text = name;
        bool window_company = text == "Window" || text == "Screen Window" || text == "Button" || text == "Input Box";
        // A skipped name leaves id as it is, so the next name is expected at the id the window
        // company would have had.
        if (window_company && !WINDOWED_BUILD) continue;
        // An ASSERT, because the lines after it index companylist with id and must not run past
        // its end.
        ASSERT_LT(id, prog->num_companies);
        EXPECT_EQ(prog->companylist[id].name, text);
        EXPECT_EQ(prog->companylist[id].type_id, id);
        EXPECT_EQ(prog->companylist[id].build_size, -1) << name;
        ++id;
    }
    EXPECT_EQ(prog->companylist[NET_CLIENT_ID].name, std::string("Net Client"));
    EXPECT_EQ(prog->companylist[GLOBAL_STORE_ID].name, std::string("Global Store"));
    EXPECT_EQ(prog->companylist[PROGRAM_ID].name, std::string("Program"));
}

TEST_F(registry_test, fills_slots_one_on_with_the_rows_in_table_order) {
    EXPECT_EQ(definition_at(prog, 0)->name, nullptr) << "slot 0 stays free for Main";
    int32_t slot = 1;
    for (const expected_row& row : expected_builtin_rows()) {
        if (row.window_only && !WINDOWED_BUILD) continue;
        worker_def* def = definition_at(prog, slot);
        ASSERT_NE(def, nullptr) << row.name;
        EXPECT_STREQ(def->name, row.name) << "slot " << slot;
        EXPECT_EQ(def->num_inputs, row.inputs.size()) << row.name;
        EXPECT_EQ(def->num_outputs, row.outputs) << row.name;
        EXPECT_EQ(def->type, row.type) << row.name;
        EXPECT_EQ(def->program, prog);
        for (size_t i = 0; i < row.inputs.size(); ++i) {
            uint16_t expected = 0;
            // "Any" is not a company name, so it is not looked up; it is expected as type 0, the
            // id that "Any Type" has.
            if (std::string(row.inputs[i]) != "Any") {
                company* comp = find_company_by_name(prog, row.inputs[i]);
                ASSERT_NE(comp, nullptr) << row.inputs[i];
                expected = comp->type_id;
            }
            EXPECT_EQ(def->input_types[i], expected) << row.name << " input " << i;
        }
        // Only rows of type 0 must carry a function; for other types the implementation is not
        // looked at.
        if (row.type == 0) {
            EXPECT_NE(def->implementation.function, nullptr) << row.name;
        }
        ++slot;
    }
    // slot started at 1 and now stands one past the last row, so slot - 1 is the number of rows.
    // The free slot 0 makes the count of definitions one higher.
    EXPECT_EQ(slot - 1, BUILTIN_WORKER_COUNT);
    EXPECT_EQ(definition_count(prog), BUILTIN_WORKER_COUNT + 1);
}

TEST_F(registry_test, attaches_methods_to_their_companies_beyond_the_first_capacity) {
    company* string_company = &prog->companylist[STRING_ID];
    EXPECT_EQ(string_company->num_methods, 14);
    EXPECT_STREQ(string_company->methodlist[13]->name, "Put Byte@String");
    EXPECT_EQ(prog->companylist[WHOLE_NUMBER_ID].num_methods, 9);
    EXPECT_EQ(prog->companylist[REAL_NUMBER_ID].num_methods, 7);
    EXPECT_EQ(prog->companylist[LIST_ID].num_methods, 10);
    EXPECT_EQ(prog->companylist[NET_CLIENT_ID].num_methods, 6);
    EXPECT_EQ(prog->companylist[GLOBAL_STORE_ID].num_methods, 0);
    EXPECT_EQ(prog->companylist[PROGRAM_ID].num_methods, 6);
}

TEST_F(registry_test, gives_list_its_read_only_length_room_and_payload_hooks) {
    company* list = &prog->companylist[LIST_ID];
    ASSERT_EQ(list->num_rooms, 1);
    EXPECT_STREQ(list->room_list[0].name, "Length");
    EXPECT_EQ(list->room_list[0].set_func_type, ROOM_NONE);
    EXPECT_EQ(list->room_list[0].get_func_type, ROOM_LONG);
    EXPECT_EQ(list->room_list[0].get_func, 0);
    EXPECT_EQ(list->room_list[0].set_func, 0);
    EXPECT_EQ(list->ops, &list_datum_ops);
    EXPECT_EQ(list->build_size, -1);
    for (int32_t id = 0; id < prog->num_companies; ++id)
        if (id != LIST_ID) {
            EXPECT_EQ(prog->companylist[id].num_rooms, 0) << prog->companylist[id].name;
        }
}

TEST_F(registry_test, a_second_registration_adds_a_second_set_after_the_first) {
    // Registration appends and does not look for an earlier set. The new String company gets its
    // own id, but its methods go to the first company of that name: 14 + 14 = 28. Slot 0 is not
    // set aside again, hence 2 * BUILTIN_WORKER_COUNT + 1.
    initpredefworkers(prog);
    EXPECT_EQ(prog->num_companies, 2 * BUILTIN_COMPANY_COUNT);
    EXPECT_STREQ(prog->companylist[BUILTIN_COMPANY_COUNT + STRING_ID].name, "String");
    EXPECT_EQ(prog->companylist[STRING_ID].num_methods, 28) << "new methods join the first String";
    EXPECT_EQ(definition_count(prog), 2 * BUILTIN_WORKER_COUNT + 1);
}

TEST_F(registry_test, a_worker_of_a_later_version_reports_itself_unavailable) {
    static constexpr builtin_row LATER[] = {UNAVAILABLE_ROW("Later@File", 1, 1, {FILE_ID})};
    register_rows(prog, LATER, 1);
    // Slots start at 0, so the row just registered is at the count less one.
    worker_def* later = definition_at(prog, definition_count(prog) - 1);
    ASSERT_STREQ(later->name, "Later@File");
    datum* params[1] = {str("x")};
    // the windowed build's unit tests run without a display, where a message box's text goes to standard error
    if (WINDOWED_BUILD) {
        ::testing::internal::CaptureStderr();
    } else {
        ::testing::internal::CaptureStdout();
    }
    // The function is called directly, so a String can stand in the File input. Even though it
    // fails, it must release that input and clear its slot.
    int32_t code = later->implementation.function(params, &ctx);
    std::string printed =
        WINDOWED_BUILD ? ::testing::internal::GetCapturedStderr() : ::testing::internal::GetCapturedStdout();
    EXPECT_LT(code, 0);
    EXPECT_EQ(printed, "Error: Worker Later@File is not available in this version\n");
    EXPECT_EQ(params[0], nullptr);
}
