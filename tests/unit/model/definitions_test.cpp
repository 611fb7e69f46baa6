/*
 * Checks where create_worker puts a definition, what a new one contains, and which company
 * collects it as a method. Definitions live in a chain of blocks, and slot 0 of the first block
 * belongs to Main whether or not Main exists. Other definitions take the next slot in order and
 * stay at that address, so the tests compare the returned pointers with the slots. A worker is
 * matched with a company by the part of its name after the first @, at the moment the worker is
 * made, so the company has to exist first.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/program.h"
#include "model/worker_def.h"
#include "model_test_support.h"

namespace {

TEST(deflist, first_definition_not_main_takes_slot_1_and_main_later_takes_slot_0) {
    program* prog = test_program();
    worker_def* helper = create_worker(prog, "Helper", 1, 1, TYPE_CUSTOM);
    EXPECT_EQ(helper, deflist_slot(prog->deflist, 1));
    // The count covers the slot held for Main, so one definition already makes it 2. Main later
    // fills that slot without raising the count, and the next definition goes to slot 2.
    EXPECT_EQ(prog->deflist->count, 2);
    worker_def* main = create_worker(prog, "Main", 0, 0, TYPE_CUSTOM);
    EXPECT_EQ(main, deflist_slot(prog->deflist, 0));
    EXPECT_EQ(prog->deflist->count, 2);
    EXPECT_EQ(create_worker(prog, "Next", 0, 0, 0), deflist_slot(prog->deflist, 2));
}

TEST(deflist, main_first_takes_slot_0_and_the_next_takes_slot_1) {
    program* prog = test_program();
    EXPECT_EQ(create_worker(prog, "Main", 0, 0, TYPE_CUSTOM), deflist_slot(prog->deflist, 0));
    // Here slot 0 is really filled, and the count is 1, with nothing held back.
    EXPECT_EQ(prog->deflist->count, 1);
    EXPECT_EQ(create_worker(prog, "Other", 0, 0, 0), deflist_slot(prog->deflist, 1));
}

TEST(deflist, a_second_main_replaces_the_first_in_slot_0) {
    program* prog = test_program();
    worker_def* first = create_worker(prog, "Main", 0, 0, TYPE_CUSTOM);
    // what the first Main owned is left alone, since calls may still point at it
    keep_alive(first->implementation.body);
    // Both pointers have to be saved before the second create_worker, which writes the new
    // definition into the same slot; from then on, first and again are the same address.
    keep_alive(first->name);
    worker_def* again = create_worker(prog, "Main", 2, 1, TYPE_CUSTOM);
    EXPECT_EQ(again, deflist_slot(prog->deflist, 0));
    EXPECT_EQ(again->num_inputs, 2);
    EXPECT_EQ(prog->deflist->count, 1);
}

TEST(deflist, one_hundred_fifty_definitions_fill_slots_1_to_99_then_a_second_block) {
    program* prog = test_program();
    std::vector<worker_def*> defs;
    for (int i = 0; i < 150; ++i) {
        std::string name = "W" + std::to_string(i);
        defs.push_back(create_worker(prog, name.c_str(), 0, 0, 0));
    }
    // Slot 0 is kept for Main, so W0 to W98 take slots 1 to 99 of this block. The other 150 - 99 =
    // 51, W99 to W149, take slots 0 to 50 of the next one, where slot 0 is an ordinary slot.
    deflist_block* first = prog->deflist;
    ASSERT_NE(first->next, nullptr);
    deflist_block* second = first->next;
    EXPECT_EQ(first->count, 100);
    EXPECT_EQ(second->count, 51);
    EXPECT_EQ(second->capacity, DEFLIST_BLOCK_SLOTS);
    EXPECT_EQ(second->next, nullptr);
    // The program's pointer to the last block must move on with the chain, since new definitions
    // go there.
    EXPECT_EQ(prog->last_deflist, second);
    EXPECT_EQ(defs[0], deflist_slot(first, 1));
    EXPECT_EQ(defs[98], deflist_slot(first, 99));
    EXPECT_EQ(defs[99], deflist_slot(second, 0));
    EXPECT_EQ(defs[149], deflist_slot(second, 50));
    // definitions never move: the first one is still where it was, with its name
    EXPECT_STREQ(defs[0]->name, "W0");
    // Main still goes to slot 0 of the first block
    EXPECT_EQ(create_worker(prog, "Main", 0, 0, TYPE_CUSTOM), deflist_slot(first, 0));
    EXPECT_EQ(second->count, 51);

    // The walk meets the 150 workers and Main, 151 in all. Only the first two names are recorded:
    // Main comes first by its slot, although it was made last.
    int seen = 0;
    std::string order;
    for_each_def(prog, [&](worker_def* def) {
        if (seen < 2) order += std::string(def->name) + " ";
        ++seen;
    });
    EXPECT_EQ(seen, 151);
    EXPECT_EQ(order, "Main W0 ");
}

TEST(deflist, for_each_def_skips_the_empty_main_slot) {
    // The list counts two slots here, but slot 0 holds no definition, so the callback must run
    // only once.
    program* prog = test_program();
    create_worker(prog, "A", 0, 0, 0);
    int seen = 0;
    for_each_def(prog, [&](worker_def*) { ++seen; });
    EXPECT_EQ(seen, 1);
}

TEST(definitions, fields_of_a_new_definition) {
    program* prog = test_program();
    worker_def* def = create_worker(prog, "Two In", 2, 3, TYPE_CUSTOM);
    EXPECT_STREQ(def->name, "Two In");
    EXPECT_EQ(def->num_inputs, 2);
    EXPECT_EQ(def->num_outputs, 3);
    EXPECT_EQ(def->input_types[0], 0);
    EXPECT_EQ(def->input_types[1], 0);
    EXPECT_EQ(def->output_types[2], 0);
    EXPECT_EQ(def->type, TYPE_CUSTOM);
    EXPECT_EQ(def->flags, 0);
    EXPECT_EQ(def->num_uses, 0);
    EXPECT_EQ(def->uses, nullptr);
    EXPECT_EQ(def->program, prog);
    // A new body is empty but ready for use: its lists are already allocated, and it starts dirty.
    custom_worker* b = def->implementation.body;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->num_workers, 0);
    EXPECT_EQ(b->num_wires, 0);
    EXPECT_EQ(b->dirty, 1);
    EXPECT_NE(b->worker_list, nullptr);
    EXPECT_NE(b->output_wires, nullptr);
}

// A body needs TYPE_CUSTOM without TYPE_MAGIC: the magic bit rules it out even when both are set.
// With a count of 0 the type array stays null, so code must look at the count before it reads a
// type.
TEST(definitions, only_custom_ordinary_workers_get_a_body_and_empty_counts_get_no_arrays) {
    program* prog = test_program();
    worker_def* builtin = create_worker(prog, "B", 0, 0, 0);
    EXPECT_EQ(builtin->implementation.body, nullptr);
    EXPECT_EQ(builtin->input_types, nullptr);
    EXPECT_EQ(builtin->output_types, nullptr);
    worker_def* magic = create_worker(prog, "M", 1, 1, TYPE_MAGIC);
    EXPECT_EQ(magic->implementation.body, nullptr);
    worker_def* custom_magic = create_worker(prog, "CM", 1, 1, TYPE_CUSTOM | TYPE_MAGIC);
    EXPECT_EQ(custom_magic->implementation.body, nullptr);
}

TEST(method_registration, name_after_the_first_at_selects_the_company) {
    program* prog = test_program();
    create_company(prog, "Any Type", 0, 0, 0);
    company* list = create_company(prog, "List", 0, 0, 0);
    // This company has an @ in its own name. Get@Pair@Twice reaches it only because the name is
    // split at the first @, which leaves Pair@Twice; a split at the last one would look for Twice.
    company* pair = create_company(prog, "Pair@Twice", 0, 0, 1);
    worker_def* append = create_worker(prog, "Append@List", 2, 1, 0);
    worker_def* foo = create_worker(prog, "Foo@Nothing", 1, 1, TYPE_CUSTOM);
    worker_def* nested = create_worker(prog, "Get@Pair@Twice", 1, 1, 0);
    worker_def* partial = create_worker(prog, "Bar@Lis", 1, 1, 0);
    // Only Append@List counts. Bar@Lis must not match, because the whole company name is compared,
    // and it is still created as an ordinary worker.
    ASSERT_EQ(list->num_methods, 1);
    EXPECT_EQ(list->methodlist[0], append);
    ASSERT_EQ(pair->num_methods, 1);
    EXPECT_EQ(pair->methodlist[0], nested);
    // A worker whose company does not exist is made all the same and keeps its full name.
    EXPECT_STREQ(foo->name, "Foo@Nothing");
    EXPECT_NE(partial, nullptr);
    // a company made after the worker does not collect it
    company* nothing = create_company(prog, "Nothing", 0, 0, 1);
    EXPECT_EQ(nothing->num_methods, 0);
}

}  // namespace
