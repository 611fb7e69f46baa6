// The compiled file reader behind karovel_dump: it reads back what the writer wrote, prints it, and refuses every
// truncated file and each kind of corruption with a message that says where.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/unit/tools/tools_test_support.h"
#include "tools/compiled_format.h"
#include "tools/compiled_reader.h"

namespace {

using namespace tools_test;

// Encodes small programs with the writer, gives the bytes to the reader and compares the decoded
// structure, the printed text or the error message with an exact expectation. The corruption tests
// change bytes of a valid file at known offsets, so the sample's layout is built into the expected
// messages, and a change of the format or of the sample moves those numbers. The last test reads
// files from disk instead and checks that the reader and the printer get through them.
compiled_read read_bytes(const std::vector<uint8_t>& bytes) { return read_compiled_program(bytes.data(), bytes.size()); }

TEST(compiled_reader, reads_back_what_the_writer_wrote) {
    sample s = sample_program();
    compiled_read r = read_bytes(encoded(s.prog));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.file.names, (std::vector<std::string>{"Main", "Show"}));
    // Two names but one record: Show is a builtin, so it has a place in the name table and no
    // definition of its own.
    ASSERT_EQ(r.file.definitions.size(), 1u);
    const compiled_definition& main_def = r.file.definitions[0];
    // 8 bytes of version and count, 10 bytes of names (5 each with the length byte) and 2 of
    // padding put the first record at 20.
    EXPECT_EQ(main_def.offset, 20u);
    ASSERT_EQ(main_def.entries.size(), 4u);
    EXPECT_EQ(main_def.entries[1].name, "Show");
    EXPECT_EQ(main_def.entries[1].value_index, 1);
    EXPECT_EQ(main_def.entries[2].io_num, 8);
    ASSERT_EQ(main_def.wires.size(), 2u);
    EXPECT_EQ(main_def.wires[1].input, -1);
}

TEST(compiled_reader, prints_the_whole_file_or_only_the_workers) {
    sample s = sample_program();
    compiled_read r = read_bytes(encoded(s.prog));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(format_compiled_program(r.file, false),
              "version 2\n"
              "definitions 2, name table 10 bytes and 2 of padding\n"
              "  0 Main\n"
              "  1 Show\n"
              "worker 0 Main at 20: type 0x8000 inputs [0 0 0] outputs []\n"
              "  entries 4\n"
              "    0 constant [\"hi\"] in 0 out 1 company 1 at 1,1 size 0.9,0.25\n"
              "    1 call [Show] in 1 out 1 callee 1 Show control at 1,1 size 0.9,0.25\n"
              "    2 get global [Config::v] in 0 out 1 store 0 io 8 at 1,1 size 1.9,0.25\n"
              "    3 input [in(2)] in 0 out 1 io 2 at 1,1 size 1.1,0.25\n"
              "  wires 2\n"
              "    0.0 -> 1.0\n"
              "    2.0 -> 1.control\n"
              "end at 1372\n");
    std::string workers = format_compiled_program(r.file, true);
    EXPECT_NE(workers.find("worker Main: type"), std::string::npos) << workers;
    EXPECT_NE(workers.find("callee Show control"), std::string::npos) << workers;
    EXPECT_EQ(workers.find("definitions"), std::string::npos) << workers;
}

TEST(compiled_reader, refuses_every_truncated_file) {
    sample s = sample_program();
    std::vector<uint8_t> bytes = encoded(s.prog);
    // The loop stops one short of the full size, because the complete file is valid; size 0 covers
    // empty input.
    for (size_t size = 0; size < bytes.size(); ++size) {
        compiled_read r = read_compiled_program(bytes.data(), size);
        ASSERT_EQ(r.error.rfind("truncated: the file ends at byte " + std::to_string(size) + " inside ", 0), 0u)
            << "size " << size << ": " << r.error;
        EXPECT_TRUE(r.file.definitions.empty());
    }
}

// Overwrites four bytes in little-endian order: 1025 becomes 01 04 00 00. at() throws for an
// offset outside the file, so a wrong offset cannot pass unnoticed.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets in the sample's file: Main's record at 20, its entry count at 36, entry i at 40 + 324 i, the wire count
// after the 4 entries.
constexpr size_t ENTRY0 = 40;
constexpr size_t WIRES = ENTRY0 + 4 * COMPILED_ENTRY_SIZE;

struct corruption {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* error;
};

TEST(compiled_reader, refuses_each_kind_of_corruption_and_says_where) {
    // The reader names the start of the field it refuses, not always the changed byte: clearing
    // byte 29 turns the type 0x8000 at 28 into 0, and the message says 28. An entry's name field
    // is 256 bytes long from offset 38, so the first one starts at byte 78, and filling it
    // completely leaves no terminator.
    const corruption rows[] = {
        {"version", [](auto& b) { put32(b, 0, 3); }, "corrupt at byte 0: version 3 is not 2"},
        {"negative count", [](auto& b) { put32(b, 4, 0xffffffff); },
         "corrupt at byte 4: the definition count -1 is negative"},
        {"padding", [](auto& b) { b[18] = 1; }, "corrupt at byte 18: the padding after the name table is not zero"},
        {"index past the table", [](auto& b) { put32(b, 20, 2); },
         "corrupt at byte 20: definition index 2 is not in the name table"},
        {"builtin record", [](auto& b) { b[29] = 0; }, "corrupt at byte 28: a definition record of a builtin worker"},
        {"entry count", [](auto& b) { put32(b, 36, 1025); }, "corrupt at byte 36: the entry count 1025 is not 0 to 1024"},
        {"entry type", [](auto& b) { put32(b, ENTRY0 + 20, 9); }, "corrupt at byte 60: entry type 9 is not 0 to 8"},
        {"category", [](auto& b) { put32(b, ENTRY0 + 24, 2); },
         "corrupt at byte 64: category 2 does not fit entry type 0"},
        {"reserved field", [](auto& b) { b[ENTRY0 + 16] = 1; }, "corrupt at byte 56: a reserved entry field is not zero"},
        {"name without end", [](auto& b) { std::fill(b.begin() + ENTRY0 + 38, b.begin() + ENTRY0 + 294, 'x'); },
         "corrupt at byte 78: an entry's name has no zero byte"},
        {"bytes after a name", [](auto& b) { b[ENTRY0 + 38 + 200] = 'x'; },
         "corrupt at byte 278: the bytes after an entry's name are not zero"},
        {"wire count", [](auto& b) { put32(b, WIRES, 2048); },
         "corrupt at byte 1336: the wire count 2048 is not 0 to 2047"},
        {"bytes after the end", [](auto& b) { b.push_back(0); }, "corrupt at byte 1376: bytes follow the end mark"},
    };
    sample s = sample_program();
    const std::vector<uint8_t> good = encoded(s.prog);
    for (const corruption& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so that one corruption cannot hide or cause the error of the
        // next.
        std::vector<uint8_t> bytes = good;
        row.change(bytes);
        EXPECT_EQ(read_bytes(bytes).error, row.error);
    }
}

TEST(compiled_reader, refuses_records_out_of_order) {
    program* prog = empty_program();
    custom(prog, "Main");
    custom(prog, "A");
    std::vector<uint8_t> bytes = encoded(prog);
    // names 5 + 2 bytes, 1 of padding: Main's record at 16, 20 bytes long; A's record at 36 claims Main's index
    put32(bytes, 36, 0);
    // Index 0 is in the name table, so its range is fine; the reader also wants indexes to rise
    // from record to record, and a repeated one is refused.
    EXPECT_EQ(read_bytes(bytes).error, "corrupt at byte 36: definition index 0 does not follow 0");
}

}  // namespace

// Every compiled file that once made the reader misbehave, and the fuzzer's seed corpus, read and print both ways
// without undefined behaviour (the sanitizer builds stop on any).
TEST(compiled_reader, replays_the_fuzzer_findings) {
    namespace fs = std::filesystem;
    // Found from this source file's own path, so the test needs the source tree at run time, with
    // both folders present: directory_iterator throws for a missing one.
    fs::path fuzz_dir = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz";
    std::vector<fs::path> files;
    for (const char* dir : {"dump_regressions", "dump_corpus"})
        for (const auto& item : fs::directory_iterator(fuzz_dir / dir))
            if (item.is_regular_file()) files.push_back(item.path());
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        compiled_read r = read_bytes(bytes);
        // A refusal is a good outcome here; the printer is tried on files that were read without
        // an error.
        if (!r.error.empty()) continue;
        EXPECT_FALSE(format_compiled_program(r.file, false).empty()) << file;
        EXPECT_FALSE(format_compiled_program(r.file, true).empty()) << file;
    }
}
