// Every input that once made the parser fail, and the fuzzer's seed corpus, parse without a crash: they load or end
// with a syntax error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parser/loader.h"
#include "parser_test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::exists(dir)) return files;
    for (const auto& item : fs::directory_iterator(dir))
        if (item.is_regular_file()) files.push_back(item.path());
    return files;
}

struct fuzz_regressions : parser_fixture {};

TEST_F(fuzz_regressions, parse_without_a_crash) {
    fs::path fuzz_dir = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz";
    std::vector<fs::path> files = inputs_in(fuzz_dir / "regressions");
    ASSERT_FALSE(files.empty());
    for (const fs::path& p : inputs_in(fuzz_dir / "corpus")) files.push_back(p);

    // imports are read relative to the current directory: an empty one of its own
    std::string tmpl = (fs::temp_directory_path() / "karovel_fuzz_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path old_dir = fs::current_path();
    fs::current_path(tmpl);
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        program* fresh = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
        parser_kept_alive().push_back(fresh);
        initpredefworkers(fresh);
        ::testing::internal::CaptureStdout();
        try {
            parse(text.data(), static_cast<int32_t>(text.size()), fresh);
        } catch (const load_exit&) {
        }
        ::testing::internal::GetCapturedStdout();
        SUCCEED() << file;
    }
    fs::current_path(old_dir);
    fs::remove_all(tmpl);
}

}  // namespace
