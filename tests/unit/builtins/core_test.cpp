/*
 * Exercises builtins one call at a time: inputs go into a params array, and the checks read the
 * output slots, the return code or the process's own standard streams. A call uses up the
 * references it is given, so a test that needs an input afterwards takes an extra one first and
 * releases the outputs itself. The random generator, descriptors 0 and 1 and the store registry
 * belong to the whole process, not to the fixture. Tests therefore seed, redirect or initialise
 * that state before relying on it, and put the descriptors back afterwards.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "builtins/core.h"
#include "builtins/dictionaries.h"
#include "runtime/random.h"
#include "builtins_test_support.h"
#include "engine/stores.h"

namespace {

using core_test = builtin_fixture;

TEST_F(core_test, print_writes_the_text_up_to_the_first_zero_and_a_line_end) {
    // The third text is built with an explicit length of 3, because construction from the bare
    // literal would stop at its zero byte and the case would test nothing.
    struct { std::string text; const char* printed; } cases[] = {
        {"Hello", "Hello\n"}, {"", "\n"}, {std::string("a\0b", 3), "a\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        datum* out = call1(builtin_print, {str(c.text)});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(out->company->type_id, YES_NO_ID);
        EXPECT_EQ(out->c.integers.num_a, 1);
        release_ref(out);
    }
}

// Print must not leave a line in a buffer: the reader of a pipe sees it before the next call.
TEST_F(core_test, print_reaches_a_pipe_at_once) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Text still buffered by earlier output must leave before descriptor 1 changes, or it would
    // land in the pipe ahead of the line.
    fflush(stdout);
    int saved = dup(1);
    dup2(fds[1], 1);
    datum* out = call1(builtin_print, {str("line")});
    char buffer[16] = {};
    // The write end is still open here, so a line held back in a buffer would make this read block
    // instead of returning zero bytes.
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    // Standard output comes back before the expectations run, so that a failure message reaches
    // the real output and not the pipe.
    dup2(saved, 1);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "line\n");
    release_ref(out);
}

TEST_F(core_test, random_follows_the_mt19937_reference_for_seed_5489) {
    seed_random(5489);
    const uint32_t expected[] = {3499211612U, 581869302U, 3890346734U, 3586334585U, 545404204U};
    for (uint32_t value : expected) {
        datum* out = call1(builtin_random, {});
        EXPECT_EQ(out->company->type_id, WHOLE_NUMBER_ID);
        // A Whole Number is signed, so draws above 2147483647 appear negative: 3499211612 is
        // stored as -795755684.
        EXPECT_EQ(out->c.integers.num_a, static_cast<int32_t>(value));
        release_ref(out);
    }
    // The five draws above moved the generator on, so it is seeded again before counting: 9999
    // draws are thrown away and the next one is compared.
    seed_random(5489);
    for (int i = 0; i < 9999; ++i) next_random();
    EXPECT_EQ(next_random(), 4123659995U) << "the 10000th output of the reference";
    seed_random(20260101U);
    std::mt19937 reference(20260101U);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(next_random(), reference()) << "draw " << i;
}

// A fresh process, so the generator has not been seeded by any other test.
TEST(random_test, draws_before_any_seeding_start_from_seed_5489) {
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // draws made by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The && fixes the order of the two draws, and the exit code is 0 only when both match.
    EXPECT_EXIT(std::exit(next_random() == 3499211612U && next_random() == 581869302U ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(core_test, build_makes_zeroed_objects_of_buildable_companies_only) {
    company* point = create_company(prog, "Point", 0, 1, 1);
    add_comp_room(point, "x", -1, -1, ROOM_LONG, ROOM_LONG);
    create_company(prog, "Empty", 0, 0, 1);
    datum* out = call1(builtin_build, {str("Point")});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->company, point);
    // One ROOM_LONG room gives a payload of 4 bytes, which is read below as a single zero int32_t.
    EXPECT_EQ(out->c.generic.len, 4);
    EXPECT_EQ(*static_cast<int32_t*>(out->c.generic.data), 0);
    release_ref(out);
    // Refused are a builtin company, a company without rooms, a name not created here, and a name
    // that differs only in case.
    for (const char* name : {"String", "Empty", "Nothing", "point"})
        EXPECT_EQ(call1(builtin_build, {str(name)}), nullptr) << name;
}

TEST_F(core_test, if_passes_the_very_datum_on_one_output) {
    datum* yes = yes_no(true);
    // The call takes one reference and the test keeps the other. A count of 2 afterwards shows
    // that the same datum was passed on, neither copied nor released.
    add_ref(yes);
    std::vector<datum*> out = call(builtin_if, {yes}, 2);
    EXPECT_EQ(out[0], yes);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(ref_count_of(yes), 2);
    release_ref(yes);
    release_ref(yes);
    datum* no = yes_no(false);
    out = call(builtin_if, {no}, 2);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], no);
    release_ref(no);
}

TEST_F(core_test, type_of_names_the_company_of_each_builtin_kind) {
    for (int32_t id = 0; id < BUILTIN_COMPANY_COUNT; ++id) {
        datum* value = nullptr;
        if (id == LIST_ID) value = new_list(prog);
        else if (id == DICTIONARY_ID) value = new_dictionary(prog);
        else if (id == STRING_ID) value = str("s");
        else {
            // a stand-in without payload: this program's hooks of the company must not look for one
            prog->companylist[id].ops = nullptr;
            value = new_datum_by_id(static_cast<uint16_t>(id), UNION_INTEGERS, 0, prog);
            value->c.integers.num_a = -1;
            value->c.integers.num_b = 0;
        }
        datum* out = call1(builtin_type_of, {value});
        EXPECT_EQ(out->company->type_id, STRING_ID);
        EXPECT_EQ(text_of(out), prog->companylist[id].name);
        release_ref(out);
    }
    datum* out = call1(builtin_type_of, {whole(3)});
    EXPECT_EQ(text_of(out), "Whole Number");
    release_ref(out);
}

// Runs fn with the given text as standard input.
struct input_fixture : core_test {
    // Stays -1 until feed has run, which tells TearDown that there is nothing to restore.
    int saved_stdin = -1;
    void feed(const std::string& text) {
        std::FILE* file = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
        // The duplicated descriptor shares its file offset with this one, so the rewind makes
        // reading start at the first byte.
        std::rewind(file);
        saved_stdin = dup(0);
        dup2(fileno(file), 0);
        // Closes only the temporary stream's own descriptor; descriptor 0 keeps the file open.
        std::fclose(file);
        // Clears an end-of-file mark and buffered position that stdin may still carry from earlier
        // reading.
        std::clearerr(stdin);
        std::rewind(stdin);
    }
    void TearDown() override {
        if (saved_stdin >= 0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
            std::clearerr(stdin);
        }
    }
};

TEST_F(input_fixture, get_input_reads_whole_lines_and_stops_firing_at_the_end) {
    std::string long_line(300, 'x');
    // Covers a CR LF ending, an empty line, a line of 300 characters and a last line without a
    // line end.
    feed("first\r\n\n" + long_line + "\nlast");
    std::vector<std::string> expected = {"first", "", long_line, "last"};
    for (const std::string& line : expected) {
        datum* out = call1(builtin_get_input, {});
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->company->type_id, STRING_ID);
        EXPECT_EQ(text_of(out), line);
        release_ref(out);
    }
    EXPECT_EQ(call1(builtin_get_input, {}), nullptr);
    // Asked again, so that the end of input is shown to be lasting and not reported just once.
    EXPECT_EQ(call1(builtin_get_input, {}), nullptr);
}

TEST_F(core_test, wait_forever_never_delivers) {
    int32_t code = 0;
    std::vector<datum*> out = call(builtin_wait_forever, {}, 1, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out[0], nullptr);
}

// Borrows the registry: the store registered under name, or null.
datum* registered_store(const char* name, program* prog) {
    // The index call uses up its inputs, so the registry gets an extra reference; the result then
    // replaces it in slot 0 and belongs to the caller.
    datum* params[2] = {add_ref(store_registry), make_string(name, -1, prog)};
    kvl_dict_index(params, nullptr);
    return params[0];
}

TEST_F(core_test, init_store_twice_leaves_the_newer_empty_store) {
    init_store_registry(prog);
    call(builtin_init_store, {str("Scores")}, 0);
    datum* first = registered_store("Scores", prog);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->company->type_id, GLOBAL_STORE_ID);
    auto* payload = static_cast<global_store_payload*>(first->c.generic.data);
    EXPECT_EQ(text_of(payload->name), "Scores");
    EXPECT_EQ(payload->variables->company->type_id, DICTIONARY_ID);

    call(builtin_init_store, {str("Scores")}, 0);
    datum* second = registered_store("Scores", prog);
    ASSERT_NE(second, nullptr);
    // The test still holds the first store, so its address cannot have been reused and the
    // comparison is meaningful.
    EXPECT_NE(second, first);
    EXPECT_EQ(ref_count_of(first), 1) << "the registry let go of the older store";
    release_ref(first);
    release_ref(second);
}

}  // namespace
