// Company blocks: room names, types and offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/program.h"
#include "parser/company_parser.h"
#include "parser_test_support.h"

namespace {

// Feeds company block text to parse_company and compares the company it creates, looked up again
// by name, with a table of expected rooms, offsets and build sizes. The rows share the fixture's
// program but get numbered names, C0, C1 and so on, so a lookup cannot return the company of an
// earlier row. A second test fills the program to its company capacity and checks that one more
// company ends the load, which the fixture's exit hook turns into an exception.
struct room_row {
    std::string name;
    int16_t type;
    intptr_t offset;
};

struct company_case {
    const char* block;
    std::vector<room_row> rooms;
    int32_t build_size;
};

// Width of a ROOM_DATUM room. Rooms are packed without padding: Byte, Long and a datum room start
// at 0, 1 and 5, and the build size is 5 + REF.
constexpr intptr_t REF = sizeof(void*);

struct company_parser_test : parser_fixture {
    company* parse(const char* name, const std::string& block) {
        parse_company(name, block.data(), static_cast<int32_t>(block.size()), prog);
        return find_company_by_name(prog, name);
    }
};

TEST_F(company_parser_test, declarations_give_rooms_in_order) {
    const company_case cases[] = {
        {"Byte::Flags\nLong::Total\nOwner", {{"Flags", ROOM_BYTE, 0}, {"Total", ROOM_LONG, 1}, {"Owner", ROOM_DATUM, 5}},
         static_cast<int32_t>(5 + REF)},
        {"Word::a\nWord::b\nLong::c\n", {{"a", ROOM_WORD, 0}, {"b", ROOM_WORD, 2}, {"c", ROOM_LONG, 4}}, 8},
        {"Float::Ratio", {{"Ratio", ROOM_DATUM, 0}}, static_cast<int32_t>(REF)},
        {"Long::Total Count  \r\n", {{"Total Count", ROOM_LONG, 0}}, 4},
        {"Byte ::x", {{"x", ROOM_DATUM, 0}}, static_cast<int32_t>(REF)},  // the blank belongs to the type
        {"  x\n\tByte::y", {{"x", ROOM_DATUM, 0}, {"y", ROOM_BYTE, REF}}, static_cast<int32_t>(REF + 1)},
        {"byte::z", {{"z", ROOM_DATUM, 0}}, static_cast<int32_t>(REF)},  // the type names are case-sensitive
        {"Long::\n  late", {{"late", ROOM_LONG, 0}}, 4},  // the name may begin on a later line
        {"", {}, 0},
        {" \n\t\n", {}, 0},
    };
    int n = 0;
    for (const company_case& c : cases) {
        std::string name = "C" + std::to_string(n++);
        company* comp = parse(name.c_str(), c.block);
        ASSERT_NE(comp, nullptr);
        // Must stop the test on a mismatch, because the loop below indexes room_list by the
        // expected count.
        ASSERT_EQ(comp->num_rooms, static_cast<int32_t>(c.rooms.size())) << "block: " << c.block;
        for (size_t i = 0; i < c.rooms.size(); ++i) {
            const room& r = comp->room_list[i];
            EXPECT_EQ(r.name, c.rooms[i].name) << "block: " << c.block;
            EXPECT_EQ(r.set_func_type, c.rooms[i].type) << "block: " << c.block;
            EXPECT_EQ(r.get_func_type, c.rooms[i].type);
            EXPECT_EQ(r.get_func, c.rooms[i].offset) << "block: " << c.block;
            EXPECT_EQ(r.set_func, c.rooms[i].offset);
        }
        EXPECT_EQ(comp->build_size, c.build_size) << "block: " << c.block;
    }
}

TEST_F(company_parser_test, a_full_company_array_is_a_syntax_error) {
    while (prog->num_companies < prog->company_storage) parse(("Fill" + std::to_string(prog->num_companies)).c_str(), "");
    std::string out;
    // The loop above ended with num_companies equal to company_storage, so this is the first parse
    // that finds no free slot.
    EXPECT_EQ(expect_load_exit([&] { parse("One Too Many", "x"); }, &out), -1);
    EXPECT_EQ(out, "Error: Company One Too Many cannot be created: a program holds at most 40 companies\n");
}

}  // namespace
