/*
 * Checks the records that make up a program: how a company lays out its rooms, how its method list
 * grows, and how companies are numbered, named and found. The tests start from a new program, add
 * companies with create_company, fill them through add_comp_room or add_method and then read the
 * fields directly. The last argument of create_company decides the layout: with 1 the offsets are
 * worked out as rooms are added and build_size starts at 0, with 0 they stay as given and
 * build_size is -1.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "model/program.h"
#include "model_test_support.h"

namespace {

// The expected offsets run parallel to types, and one offset stands for both the read and the
// write side of a room.
struct room_case {
    const char* label;
    std::vector<int16_t> types;  // one room per type, the same type for reading and writing
    std::vector<intptr_t> offsets;
    int32_t build_size;
};

void PrintTo(const room_case& c, std::ostream* os) { *os << c.label; }

class room_layout : public testing::TestWithParam<room_case> {};

TEST_P(room_layout, packs_rooms_in_declaration_order) {
    const room_case& c = GetParam();
    program* prog = test_program();
    company* comp = create_company(prog, "Thing", 0, 0, 1);
    for (size_t i = 0; i < c.types.size(); ++i) {
        std::string name = "r" + std::to_string(i);
        // The -1 offsets are placeholders which the layout replaces. The return value is the new
        // room's index.
        EXPECT_EQ(add_comp_room(comp, name.c_str(), -1, -1, c.types[i], c.types[i]), static_cast<int32_t>(i));
    }
    ASSERT_EQ(comp->num_rooms, static_cast<int32_t>(c.types.size()));
    for (size_t i = 0; i < c.types.size(); ++i) {
        EXPECT_EQ(comp->room_list[i].set_func, c.offsets[i]) << "room " << i;
        EXPECT_EQ(comp->room_list[i].get_func, c.offsets[i]) << "room " << i;
        // The strings passed in the first loop are gone by now, so a room has to hold its own copy
        // of its name.
        EXPECT_EQ(comp->room_list[i].name, "r" + std::to_string(i));
    }
    EXPECT_EQ(comp->build_size, c.build_size);
}

// Rooms are packed without padding: a byte at 0, a long at 1 and a reference at 5 end at 5 + 8 =
// 13, where natural alignment would have moved the long to 4.
INSTANTIATE_TEST_SUITE_P(
    model, room_layout,
    testing::Values(room_case{"none", {}, {}, 0},
                    // a reference room is pointer-sized
                    room_case{"byte_long_ref", {ROOM_BYTE, ROOM_LONG, ROOM_DATUM}, {0, 1, 5}, 13},
                    room_case{"word_word_long", {ROOM_WORD, ROOM_WORD, ROOM_LONG}, {0, 2, 4}, 8},
                    // five rooms make room_list grow past its first capacity of 4
                    room_case{"five_refs", {ROOM_DATUM, ROOM_DATUM, ROOM_DATUM, ROOM_DATUM, ROOM_BYTE},
                              {0, 8, 16, 24, 32}, 33}));

TEST(room_layout_rules, builtin_layout_keeps_the_offsets_given) {
    program* prog = test_program();
    company* list = create_company(prog, "List", 0, 0, 0);
    EXPECT_EQ(list->build_size, -1);
    add_comp_room(list, "Length", 0, 0, ROOM_NONE, ROOM_LONG);
    EXPECT_EQ(list->room_list[0].get_func, 0);
    EXPECT_EQ(list->room_list[0].get_func_type, ROOM_LONG);
    EXPECT_EQ(list->room_list[0].set_func_type, ROOM_NONE);
    EXPECT_EQ(list->build_size, -1);
}

TEST(room_layout_rules, read_only_room_ends_after_its_read_side) {
    program* prog = test_program();
    company* comp = create_company(prog, "Mixed", 0, 0, 1);
    add_comp_room(comp, "a", -1, -1, ROOM_NONE, ROOM_WORD);   // get only: offset 0, ends at 2
    // Both sides of a room share one offset, and build_size has to cover the 4 bytes of the read
    // side: 2 + 4 = 6. The worker room after it has size 0 and adds nothing.
    add_comp_room(comp, "b", -1, -1, ROOM_BYTE, ROOM_LONG);   // set 1 byte, get 4 bytes, both at 2
    add_comp_room(comp, "w", 77, 77, ROOM_WORKER, ROOM_WORKER);  // no storage, offsets untouched
    EXPECT_EQ(comp->room_list[0].get_func, 0);
    EXPECT_EQ(comp->room_list[0].set_func, -1);
    EXPECT_EQ(comp->room_list[1].set_func, 2);
    EXPECT_EQ(comp->room_list[1].get_func, 2);
    EXPECT_EQ(comp->room_list[2].get_func, 77);
    EXPECT_EQ(comp->build_size, 6);
}

TEST(room_sizes, pointer_sized_reference) {
    EXPECT_EQ(room_build_sizes[ROOM_DATUM], static_cast<int32_t>(sizeof(void*)));
    EXPECT_EQ(room_build_sizes[ROOM_DOUBLE], 8);
    EXPECT_EQ(room_build_sizes[ROOM_WORKER], 0);
}

// The first method allocates 4 places, and a full list then grows by half, rounded down: 4 + 2 =
// 6, 6 + 3 = 9, 9 + 4 = 13, 13 + 6 = 19. The list holds the pointers it was given, in order, and
// they must survive the moves to larger storage.
TEST(methods, list_grows_4_6_9_13) {
    program* prog = test_program();
    company* comp = create_company(prog, "Thing", 0, 0, 1);
    EXPECT_EQ(comp->methodlist, nullptr);
    worker_def defs[14] = {};
    std::vector<int32_t> capacities;
    for (int32_t i = 0; i < 14; ++i) {
        EXPECT_EQ(add_method(comp, defs + i), i);
        capacities.push_back(comp->method_storage);
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 4, 4, 4, 6, 6, 9, 9, 9, 13, 13, 13, 13, 19}));
    for (int32_t i = 0; i < 14; ++i) EXPECT_EQ(comp->methodlist[i], defs + i) << i;
}

TEST(methods, initial_capacity_is_used_before_growing) {
    program* prog = test_program();
    company* comp = create_company(prog, "Thing", 5, 3, 0);
    EXPECT_EQ(comp->method_storage, 5);
    EXPECT_EQ(comp->room_storage, 3);
    worker_def defs[6] = {};
    for (auto& d : defs) add_method(comp, &d);
    // Five places were reserved, so the sixth method is the first to cause growth: 5 + 2 = 7.
    EXPECT_EQ(comp->method_storage, 7);
}

TEST(companies, name_cut_to_255_characters) {
    program* prog = test_program();
    std::string long_name(300, 'n');
    // Marks the last character that is kept, so a cut one place too early or late would be
    // noticed.
    long_name[254] = 'e';
    company* comp = create_company(prog, long_name.c_str(), 0, 0, 1);
    EXPECT_EQ(std::string(comp->name), long_name.substr(0, 255));
}

// Any Type takes one of the three places, so the fourth creation returns null and leaves the
// number of companies as it was. Names are compared with case, which is why "b" finds nothing.
TEST(companies, type_ids_follow_creation_and_the_array_never_overflows) {
    program* prog = test_program(3);
    EXPECT_EQ(create_company(prog, "Any Type", 0, 0, 0)->type_id, 0);
    EXPECT_EQ(create_company(prog, "A", 0, 0, 1)->type_id, 1);
    EXPECT_EQ(create_company(prog, "B", 0, 0, 1)->type_id, 2);
    EXPECT_EQ(create_company(prog, "C", 0, 0, 1), nullptr);
    EXPECT_EQ(prog->num_companies, 3);
    EXPECT_EQ(find_company_by_name(prog, "B"), &prog->companylist[2]);
    EXPECT_EQ(find_company_by_name(prog, "C"), nullptr);
    EXPECT_EQ(find_company_by_name(prog, "b"), nullptr);
}

// An empty layout has size 0, distinct from the -1 of a company whose layout is given, and
// room_list stays null until there is something to store.
TEST(companies, source_company_without_rooms_has_build_size_0) {
    program* prog = test_program();
    company* comp = create_company(prog, "Empty", 0, 0, 1);
    EXPECT_EQ(comp->build_size, 0);
    EXPECT_EQ(comp->room_list, nullptr);
}

}  // namespace
