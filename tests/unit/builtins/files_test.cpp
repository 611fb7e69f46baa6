// File values over real files in a scratch folder: the bytes a read cannot find, positions that would pass what
// 32 bits hold, and threads reading one record through their own File values.
#include "builtins/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "builtins_test_support.h"

namespace {

// Gives each test a program and a scratch folder of its own, so files with the same name in two
// tests cannot meet.
struct files_test : builtin_fixture {
    std::filesystem::path folder;

    void SetUp() override {
        // The base SetUp creates the program that str and file need, so an override must still
        // call it.
        builtin_fixture::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/karovel-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string path_of(const std::string& name) { return (folder / name).string(); }
    std::string write_file(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned.
        std::ofstream(path_of(name), std::ios::binary) << bytes;
        return path_of(name);
    }
    // An owned File of the path.
    datum* file(const std::string& path) { return call1(file_from_string, {str(path)}); }
    static uint32_t position_of(datum* f) { return static_cast<file_payload*>(f->c.generic.data)->position; }
    // Puts a File near the 32-bit limit without reading or writing gigabytes to get there.
    static void set_position(datum* f, uint32_t p) { static_cast<file_payload*>(f->c.generic.data)->position = p; }
};

TEST_F(files_test, a_fixed_length_read_past_the_end_gives_zero_bytes) {
    datum* f = file(write_file("abc", "abc"));
    std::vector<datum*> out = call(file_get_fstring, {f, whole(5)}, 2);
    EXPECT_EQ(text_of(out[1]), std::string("abc\0\0", 5));
    // The position moves by the 5 bytes asked for, not by the 3 that were found.
    EXPECT_EQ(position_of(out[0]), 5u);
    release_ref(out[1]);
    // Passes on the File from the first read, now at position 5 in a file of 3 bytes, so only the
    // end output fires.
    std::vector<datum*> end = call(file_get_byte, {out[0]}, 3);
    EXPECT_EQ(end[0], nullptr);
    EXPECT_EQ(end[1], nullptr);
    ASSERT_NE(end[2], nullptr);
    EXPECT_EQ(end[2]->c.integers.num_a, 1);
    release_ref(end[2]);
}

// What 32-bit positions cannot reach is refused with a report, not wrapped; every input is let go.
TEST_F(files_test, files_and_positions_beyond_32_bits_are_fatal) {
    std::string huge = write_file("huge", "");
    // The size is 4294967296, one more than a uint32_t can hold; the shift is done in 64 bits
    // because it would not fit an int.
    ASSERT_EQ(truncate(huge.c_str(), int64_t{1} << 32), 0);  // sparse: takes no disk space
    std::string large = write_file("large", "");
    // 3221225472 bytes fit an unsigned 32-bit position but not a signed Whole Number, whose
    // largest value is 2147483647.
    ASSERT_EQ(truncate(large.c_str(), int64_t{3} << 30), 0);
    std::string small = write_file("small", "abc");
    const std::string too_large = "cannot use the file " + huge + ": it is 4 GiB or larger\n";
    const std::string past = "would move past 4 GiB in the file " + small + "\n";
    struct row {
        const char* name;
        builtin_fn fn;
        std::string path;
        uint32_t position;
        datum* second;
        std::string message;
    };
    // Both last rows overshoot by the least possible amount: UINT32_MAX - 1 plus 2 bytes, and
    // UINT32_MAX - 2 plus 3 bytes, each come to 4294967296.
    std::vector<row> rows = {
        {"length", file_length, huge, 0, nullptr, "Error: Worker Length@File " + too_large},
        {"byte", file_get_byte, huge, 0, nullptr, "Error: Worker Get Byte@File " + too_large},
        {"line", file_get_dstring, huge, 0, whole(10), "Error: Worker Get DString@File " + too_large},
        {"write", file_put_string, huge, 0, str("x"), "Error: Worker Put String@File " + too_large},
        {"length_beyond_whole_numbers", file_length, large, 0, nullptr,
         "Error: Worker Length@File: the size of " + large + ", 3221225472 bytes, is too large for a Whole Number\n"},
        {"fixed_read_past", file_get_fstring, small, UINT32_MAX - 1, whole(2), "Error: Worker Get FString@File " + past},
        {"write_past", file_put_string, small, UINT32_MAX - 2, str("abc"), "Error: Worker Put String@File " + past},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        // Has more slots than the inputs fill, so the null check below covers the output slots as
        // well.
        datum* params[4] = {file(r.path), r.second, nullptr, nullptr};
        set_position(params[0], r.position);
        ::testing::internal::CaptureStdout();
        int32_t code = r.fn(params, &ctx);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.message);
        EXPECT_LT(code, 0);
        for (datum* slot : params) EXPECT_EQ(slot, nullptr);
    }
}

// Each thread reads the whole file byte by byte through its own copy of one File value, while another writes
// past the end through a copy of its own: every reader sees the bytes at its own positions.
TEST_F(files_test, threads_read_one_record_through_their_own_values) {
    std::string bytes;
    // Neighbouring bytes differ, so a read at a wrong position shows up in the collected text.
    for (int i = 0; i < 2000; ++i) bytes += static_cast<char>('a' + i % 26);
    datum* shared = file(write_file("shared", bytes));
    constexpr int READERS = 6;
    // One reference for each reader and one for the writer; the original stays with the test for
    // the checks after the join.
    for (int t = 0; t < READERS + 1; ++t) add_ref(shared);
    // Sized before the threads start: each reader appends to its own element and the vector never
    // moves.
    std::vector<std::string> seen(READERS);
    std::vector<std::thread> threads;
    for (int t = 0; t < READERS; ++t) {
        threads.emplace_back([&, t] {
            datum* mine = shared;
            for (size_t i = 0; i < bytes.size(); ++i) {
                datum* params[3] = {mine, nullptr, nullptr};
                file_get_byte(params, &ctx);
                seen[t] += static_cast<char>(params[1]->c.integers.num_a);
                release_ref(params[1]);
                // The advanced position comes back in slot 0, possibly in a different File datum,
                // so the loop must go on with that one.
                mine = params[0];
            }
            release_ref(mine);
        });
    }
    threads.emplace_back([&] {
        datum* mine = shared;
        // The writer moves to a copy before setting the position; set on the shared value, it
        // would shift the starting point of the readers too.
        set_position(mine = copy_datum(mine, 0), static_cast<uint32_t>(bytes.size()));
        for (int i = 0; i < 50; ++i) {
            datum* params[2] = {mine, str("tail")};
            file_put_string(params, &ctx);
            mine = params[0];
        }
        release_ref(mine);
    });
    for (std::thread& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, bytes);
    // The value kept by the test never moved, although the other references were read through and
    // advanced.
    EXPECT_EQ(position_of(shared), 0u);
    datum* length = call1(file_length, {shared});
    // The writer added 50 times the 4 bytes of "tail", so 2000 becomes 2200.
    EXPECT_EQ(length->c.integers.num_a, static_cast<int32_t>(bytes.size() + 200));
    release_ref(length);
}

}  // namespace
