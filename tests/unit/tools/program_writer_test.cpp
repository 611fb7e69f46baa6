// The compiled program writer: exact bytes of small programs, the fields of each entry kind, positions past the
// first deflist block, and the file handling (replace when complete, never half-written, devices in place).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/unit/tools/tools_test_support.h"
#include "tools/compiled_format.h"

namespace {

using namespace tools_test;

TEST(program_writer, main_alone_has_a_five_byte_name_table_and_its_record_at_16) {
    program* prog = empty_program();
    custom(prog, "Main");
    const std::vector<uint8_t> expected = {
        2, 0, 0, 0,                  // version
        1, 0, 0, 0,                  // D
        4, 'M', 'a', 'i', 'n', 0, 0, 0,  // name table and 3 bytes of padding
        0, 0, 0, 0,                  // at 16: index 0
        0, 0, 0, 0, 0x00, 0x80,      // no inputs, no outputs, type 0x8000
        0, 0,                        // padding after the 10-byte head
        0, 0, 0, 0, 0, 0, 0, 0,      // an empty body: no entries, no wires
        0xff, 0xff, 0xff, 0xff,      // the end mark
    };
    EXPECT_EQ(encoded(prog), expected);
}

TEST(program_writer, signatures_type_arrays_padding_and_definitions_without_records) {
    program* prog = empty_program();
    custom(prog, "Main");
    create_worker(prog, "Print", 1, 1, 0);                  // builtin: a name, no record
    worker_def* echo = custom(prog, "Echo", 1, 1);
    echo->input_types[0] = 0x0203;
    echo->output_types[0] = 5;
    worker_def* magic = create_worker(prog, "Go", 2, 0, TYPE_CUSTOM | TYPE_MAGIC);  // a record without a body
    magic->input_types[1] = 7;
    std::vector<uint8_t> bytes = encoded(prog);

    EXPECT_EQ(le32(bytes, 4), 4u);
    // names: 5 + 6 + 5 + 3 = 19 bytes, 1 of padding
    size_t echo_at = 8 + 19 + 1 + 20;  // after Main's record of 20 bytes
    EXPECT_EQ(le32(bytes, echo_at), 2u);
    EXPECT_EQ(le16(bytes, echo_at + 4), 1);
    EXPECT_EQ(le16(bytes, echo_at + 6), 1);
    EXPECT_EQ(le16(bytes, echo_at + 8), 0x8000);
    EXPECT_EQ(le16(bytes, echo_at + 10), 0x0203);
    EXPECT_EQ(le16(bytes, echo_at + 12), 5);
    EXPECT_EQ(le16(bytes, echo_at + 14), 0);  // 2 zero bytes after 1 input and 1 output
    size_t magic_at = echo_at + 16 + 8;
    EXPECT_EQ(le32(bytes, magic_at), 3u);
    EXPECT_EQ(le16(bytes, magic_at + 8), 0x8001);
    EXPECT_EQ(le16(bytes, magic_at + 12), 7);
    EXPECT_EQ(le32(bytes, magic_at + 16), 0xffffffffu);  // no body follows
    EXPECT_EQ(bytes.size(), magic_at + 20);
}

TEST(program_writer, entry_records_hold_each_field_at_its_offset) {
    sample s = sample_program();
    std::vector<uint8_t> bytes = encoded(s.prog);
    // names: Main, Show; 5 + 5 bytes and 2 of padding. Main's record at 20: in(2) gave it 3 inputs, so its head
    // and types take 16 bytes, and its entries follow their count at 36
    ASSERT_EQ(le32(bytes, 20), 0u);
    ASSERT_EQ(le16(bytes, 24), 3);
    ASSERT_EQ(le32(bytes, 36), 4u);
    auto at = [](int entry, int offset) { return static_cast<size_t>(40 + COMPILED_ENTRY_SIZE * entry + offset); };

    struct expected_entry {
        int32_t type, category, outputs, inputs;
        const char* name;
        uint32_t value_index, io_num;
        uint16_t null_input;
    };
    const expected_entry rows[] = {
        {ENTRY_CONSTANT, 1, 1, 0, "\"hi\"", 1, 0, 0},          // the company's type id
        {ENTRY_CALL, 2, 1, 1, "Show", 1, 0, 1},                // the callee's place in the name table
        {ENTRY_GET_GLOBAL, 1, 1, 0, "Config::v", 0, 8, 0},    // the store's index, the variable's offset
        {ENTRY_INPUT, 1, 1, 0, "in(2)", 0, 2, 0},
    };
    for (int i = 0; i < 4; ++i) {
        const expected_entry& r = rows[i];
        SCOPED_TRACE(r.name);
        size_t length = std::strlen(r.name);
        EXPECT_EQ(lef32(bytes, at(i, 0)), 1.0f);
        EXPECT_EQ(lef32(bytes, at(i, 8)), (static_cast<float>(length) + 0.5f) * 0.2f);
        EXPECT_EQ(lef32(bytes, at(i, 12)), 0.25f);
        EXPECT_EQ(le32(bytes, at(i, 16)), 0u);
        EXPECT_EQ(static_cast<int32_t>(le32(bytes, at(i, 20))), r.type);
        EXPECT_EQ(static_cast<int32_t>(le32(bytes, at(i, 24))), r.category);
        EXPECT_EQ(static_cast<int32_t>(le32(bytes, at(i, 28))), r.outputs);
        EXPECT_EQ(static_cast<int32_t>(le32(bytes, at(i, 32))), r.inputs);
        EXPECT_EQ(le16(bytes, at(i, 36)), 0);
        std::string field(bytes.begin() + static_cast<long>(at(i, 38)), bytes.begin() + static_cast<long>(at(i, 294)));
        EXPECT_EQ(field, std::string(r.name) + std::string(256 - length, '\0'));
        for (int offset : {294, 296, 300, 312, 314, 316, 320}) {
            EXPECT_EQ(le16(bytes, at(i, offset)), 0) << "offset " << offset;
        }
        EXPECT_EQ(le32(bytes, at(i, 304)), r.value_index);
        EXPECT_EQ(le32(bytes, at(i, 308)), r.io_num);
        EXPECT_EQ(le16(bytes, at(i, 322)), r.null_input);
    }
    size_t wires = at(4, 0);
    EXPECT_EQ(le32(bytes, wires), 2u);
    const uint32_t expected_wires[] = {0, 1, 0, 0, 2, 1, 0, 0xffffffff};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(le32(bytes, wires + 4 + 4 * static_cast<size_t>(i)), expected_wires[i]);
    EXPECT_EQ(le32(bytes, wires + 36), 0xffffffffu);
    EXPECT_EQ(bytes.size(), wires + 40);
}

TEST(program_writer, positions_run_across_deflist_blocks_and_an_empty_main_slot_keeps_its_place) {
    program* prog = empty_program();
    for (int i = 1; i <= 149; ++i) create_worker(prog, ("B" + std::to_string(i)).c_str(), 0, 0, 0);
    worker_def* late = custom(prog, "Late");  // slot 50 of the second block
    worker_def* caller = custom(prog, "Caller");
    add_worker_call(caller, late, 1.0f, 1.0f);
    std::vector<uint8_t> bytes = encoded(prog);

    EXPECT_EQ(le32(bytes, 4), 152u);  // 100 + 52 slots, the empty slot 0 included
    EXPECT_EQ(bytes[8], 0);           // no Main: an empty name
    size_t names = 1;
    for (int i = 1; i <= 149; ++i) names += 1 + std::to_string(i).size() + 1;
    names += 5 + 7;
    size_t late_at = 8 + names + (4 - names % 4) % 4;
    EXPECT_EQ(le32(bytes, late_at), 150u);
    size_t caller_at = late_at + 12 + 8;
    EXPECT_EQ(le32(bytes, caller_at), 151u);
    EXPECT_EQ(le32(bytes, caller_at + 16 + 304), 150u);  // the call's value_index: Late's position
}

TEST(program_writer, a_cached_method_is_written_as_its_position_plus_one) {
    sample s = sample_program();
    worker_entry& call = s.main_def->implementation.body->worker_list[1];
    call.cache_def = s.callee;
    call.cache_company = 9;
    std::vector<uint8_t> bytes = encoded(s.prog);
    size_t record = 40 + COMPILED_ENTRY_SIZE;
    EXPECT_EQ(le32(bytes, record + 316), 2u);
    EXPECT_EQ(le16(bytes, record + 312), 0);  // the cache's company and lock mean nothing in a file
}

// A scratch folder, emptied and removed at the end.
struct scratch_folder {
    std::string path;
    scratch_folder() {
        char pattern[] = "/tmp/karovel_writer_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~scratch_folder() {
        for (const std::string& name : names()) unlink((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* dir = opendir(path.c_str());
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        }
        closedir(dir);
        return out;
    }
};

std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(program_writer, a_complete_file_replaces_the_old_one_and_nothing_is_left_beside_it) {
    scratch_folder folder;
    std::string target = folder.path + "/out.kvc";
    std::ofstream(target) << "old contents";
    chmod(target.c_str(), 0640);
    program* prog = empty_program();
    custom(prog, "Main");

    testing::internal::CaptureStdout();
    EXPECT_EQ(write_program_file(prog, target.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<uint8_t> bytes = encoded(prog);
    EXPECT_EQ(file_contents(target), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.kvc"});
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(program_writer, a_name_too_long_for_the_table_leaves_the_old_file_untouched) {
    scratch_folder folder;
    std::string target = folder.path + "/out.kvc";
    std::ofstream(target) << "old contents";
    program* prog = empty_program();
    custom(prog, "Main");
    std::string fits(255, 'n');
    std::string too_long(256, 'L');
    create_worker(prog, fits.c_str(), 0, 0, 0);
    create_worker(prog, too_long.c_str(), 0, 0, 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(write_program_file(prog, target.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: The compiled program file " + target + " was not written: the worker name " +
                  std::string(40, 'L') + "... is 256 bytes long, and a compiled program file holds names of at most "
                  "255 bytes\n");
    EXPECT_EQ(file_contents(target), "old contents");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.kvc"});
}

TEST(program_writer, devices_are_written_in_place_and_folders_refused) {
    program* prog = empty_program();
    custom(prog, "Main");
    EXPECT_EQ(write_program_file(prog, "/dev/null"), 0);
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    scratch_folder folder;
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_program_file(prog, folder.path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: The compiled program file " + folder.path + " was not written: it is a directory\n");
}

}  // namespace
