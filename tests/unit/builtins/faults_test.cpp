// File builtins whose system calls fail (the platform's test seam): a file that cannot be opened reads as an
// empty one, a failed read gives zero bytes, a failed write leaves the file and the position as they were. Every
// value is let go; the address sanitizer's leak check covers the records and descriptors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builtins/files.h"
#include "builtins_test_support.h"
#include "platform/test_hooks.h"

namespace {

struct faults_test : builtin_fixture {
    std::filesystem::path folder;

    void SetUp() override {
        builtin_fixture::SetUp();
        char name[] = "/tmp/karovel-faults-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override {
        for (int call = 0; call < static_cast<int>(platform_call::COUNT); ++call)
            platform_fail_calls(static_cast<platform_call>(call), 0);
        std::filesystem::remove_all(folder);
    }
    std::string write_file(const std::string& bytes) {
        std::string path = (folder / "f").string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static uint32_t position_of(datum* f) { return static_cast<file_payload*>(f->c.generic.data)->position; }
};

TEST_F(faults_test, a_file_that_cannot_be_opened_is_empty) {
    std::string path = write_file("abc");
    platform_fail_calls(platform_call::OPEN, 2);
    datum* length = call1(file_length, {call1(file_from_string, {str(path)})});
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length->c.integers.num_a, 0);
    release_ref(length);
    std::vector<datum*> byte = call(file_get_byte, {call1(file_from_string, {str(path)})}, 3);
    EXPECT_EQ(byte[1], nullptr);
    ASSERT_NE(byte[2], nullptr);  // the end of the file
    release_ref(byte[0]);
    release_ref(byte[2]);
}

TEST_F(faults_test, a_failed_read_gives_zero_bytes) {
    std::string path = write_file("abc");
    datum* f = call1(file_from_string, {str(path)});
    platform_fail_calls(platform_call::READ, 1);
    std::vector<datum*> out = call(file_get_fstring, {f, whole(3)}, 2);
    ASSERT_NE(out[1], nullptr);
    EXPECT_EQ(text_of(out[1]), std::string(3, '\0'));
    release_ref(out[1]);
    // a second read reaches the file again
    datum* again = call1(file_from_string, {str(path)});
    std::vector<datum*> second = call(file_get_fstring, {again, whole(3)}, 2);
    EXPECT_EQ(text_of(second[1]), "abc");
    release_ref(out[0]);
    release_ref(second[0]);
    release_ref(second[1]);
}

TEST_F(faults_test, a_failed_write_leaves_the_file_and_the_position) {
    std::string path = write_file("");
    datum* f = call1(file_from_string, {str(path)});
    platform_fail_calls(platform_call::WRITE, 1);
    std::vector<datum*> out = call(file_put_string, {f, str("xyz")}, 2);
    ASSERT_NE(out[0], nullptr);
    EXPECT_EQ(position_of(out[0]), 0u);
    EXPECT_EQ(out[1], nullptr);
    std::vector<datum*> again = call(file_put_string, {out[0], str("xyz")}, 2);
    EXPECT_EQ(position_of(again[0]), 3u);
    release_ref(again[0]);
    EXPECT_EQ(contents(path), "xyz");
}

}  // namespace
