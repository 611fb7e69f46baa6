// The loader and the top-level parser: headers, uses, comments, companies, imports and their errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "model/lookup.h"
#include "parser/loader.h"
#include "parser_test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory of its own, which is also the current directory (imports are read relative
// to it).
struct loader_test : parser_fixture {
    fs::path dir;
    // Saved before the change of directory, so that TearDown can go back to it.
    fs::path old_dir;

    void SetUp() override {
        parser_fixture::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "karovel_loader_XXXXXX").string();
        // mkdtemp overwrites the six X in place, so it needs writable storage, and tmpl holds the
        // real directory name only after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        old_dir = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override {
        // Leave the directory before deleting it; otherwise the process would stay in a removed
        // directory and later relative paths would fail.
        fs::current_path(old_dir);
        fs::remove_all(dir);
        parser_fixture::TearDown();
    }

    // A second Main would replace the first, whose body the model then leaves unreachable.
    void use_fresh_program() {
        // The previous program stays reachable through parser_kept_alive, so just the pointer
        // moves on. The new program starts without builtins and has to be filled again before a
        // body can call Print.
        prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
        parser_kept_alive().push_back(prog);
        initpredefworkers(prog);
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // parse opens it. Binary mode keeps the bytes, and with them the printed size, exactly as
    // given.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }

    // Hands parse a writable copy, which is gone when this returns. The tests read names from prog
    // afterwards, so the model must not keep pointers into the text. A syntax error leaves through
    // load_exit.
    void parse_program_text(const std::string& text) {
        std::string copy = text;
        parse(copy.data(), static_cast<int32_t>(copy.size()), prog);
    }

    // Gives null when the lookup returns a negative result, so assert on it before reading the
    // definition.
    worker_def* def_named(const char* name) {
        std::string copy = name;
        worker_def* found = nullptr;
        return find_worker(copy.data(), nullptr, nullptr, prog, &found) >= 0 ? found : nullptr;
    }

    // Walks the definitions instead of looking the name up, because a lookup returns one match and
    // would hide that a file had been parsed twice.
    int32_t definitions_named(const std::string& name) {
        int32_t n = 0;
        for_each_def(prog, [&](worker_def* def) { n += name == def->name; });
        return n;
    }
};

TEST_F(loader_test, headers_give_names_counts_and_uses) {
    parse_program_text(
        "Main(0,0)\n|: :|\n"
        "My Worker (1,1) |: :|\n"
        "Sum(2,1) uses Config, Totals |: :|\n"
        "Sum2(2,1) uses Config,Totals |: :|\n"
        "Bare |: :|\n"
        "Odd(3, 1, 2) // a comment in the header\n |: :|\n"
        "Empties(0,0) uses , A,, |: :|\n");
    // Main is read from slot 0, not searched for. The slot is Main's although the builtins were
    // registered earlier, and the import tests below find it there even when imported workers come
    // first in the text.
    worker_def* main_def = deflist_slot(prog->deflist, 0);
    ASSERT_TRUE(def_in_use(main_def));
    EXPECT_STREQ(main_def->name, "Main");
    EXPECT_EQ(main_def->num_inputs, 0);
    EXPECT_EQ(main_def->num_outputs, 0);
    worker_def* my = def_named("My Worker ");
    ASSERT_NE(my, nullptr);
    EXPECT_EQ(my->num_inputs, 1);
    EXPECT_EQ(my->num_outputs, 1);
    EXPECT_EQ(my->type, TYPE_CUSTOM);
    // The two headers differ only in the blank after the comma and must give the same two names,
    // without a leading blank.
    for (const char* name : {"Sum", "Sum2"}) {
        worker_def* sum = def_named(name);
        ASSERT_NE(sum, nullptr) << name;
        EXPECT_EQ(sum->num_inputs, 2);
        ASSERT_EQ(sum->num_uses, 2) << name;
        EXPECT_STREQ(sum->uses[0], "Config");
        EXPECT_STREQ(sum->uses[1], "Totals");
    }
    worker_def* bare = def_named("Bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->num_inputs, 0);
    EXPECT_EQ(bare->num_outputs, 0);
    worker_def* odd = def_named("Odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->num_inputs, 3);
    EXPECT_EQ(odd->num_outputs, 2);  // the last "," wins
    worker_def* empties = def_named("Empties");
    ASSERT_NE(empties, nullptr);
    // The text ", A,," splits at its commas into four pieces, three of them blank. Blank pieces
    // add no use, so A is the only one left.
    ASSERT_EQ(empties->num_uses, 1);
    EXPECT_STREQ(empties->uses[0], "A");
}

TEST_F(loader_test, bodies_may_call_workers_defined_later_and_keep_closing_brackets_in_strings) {
    parse_program_text(
        "Main(0,0) |:\n"
        "  Print[\"a :| b\"] // and :| here\n"
        "  Print[{\":|\", 2}]\n"
        "  Later[1]\n"
        ":|\n"
        "Later(1,1) |: out(0) <- in(0) :|\n");
    worker_def* main_def = deflist_slot(prog->deflist, 0);
    custom_worker* b = body(main_def);
    // Print and its string, Print and its list, Later and its 1 make 6 entries. A :| taken from a
    // string or the comment as the end of the body would leave fewer.
    ASSERT_EQ(b->num_workers, 6);
    EXPECT_STREQ(b->worker_list[0].name, "Print");
    EXPECT_STREQ(b->worker_list[1].name, "\"a :| b\"");
    EXPECT_STREQ(b->worker_list[5].name, "1");
    // The call stands before Later's header in the text, so it can be bound only if headers are
    // known before bodies are resolved. The entry must point to the same definition that a lookup
    // by name returns.
    EXPECT_EQ(b->worker_list[4].value_index.callee, def_named("Later"));
}

TEST_F(loader_test, companies_and_their_methods) {
    parse_program_text(
        "Company Point |:\n  Long::x\n  Long::y\n:|\n"
        "Norm@Point(1,1) |: out(0) <- in(0) :|\n"
        "Company Tight|: Byte::b :|\n"
        "Main(0,0) |: :|\n");
    company* point = find_company_by_name(prog, "Point");
    ASSERT_NE(point, nullptr);
    ASSERT_EQ(point->num_rooms, 2);
    EXPECT_STREQ(point->room_list[1].name, "y");
    // Two Long rooms of 4 bytes each, at offsets 0 and 4.
    EXPECT_EQ(point->build_size, 8);
    // The part after the @ decides which company lists the method, while the definition keeps the
    // full name, Norm@Point.
    ASSERT_EQ(point->num_methods, 1);
    EXPECT_STREQ(point->methodlist[0]->name, "Norm@Point");
    // No blank separates this name from its |:, and the bracket must not become part of the name.
    company* tight = find_company_by_name(prog, "Tight");
    ASSERT_NE(tight, nullptr);
    EXPECT_EQ(tight->num_rooms, 1);

    // A company without a name is reported but does not end the load: printed_by would fail the
    // test on a load_exit, and the worker behind the block must still be defined.
    std::string out = printed_by([&] { parse_program_text("Company  |: Long::x :|\nAfter(0,0) |: :|\n"); });
    EXPECT_EQ(out, "Error parsing Company\n\n");
    EXPECT_NE(def_named("After"), nullptr);
}

TEST_F(loader_test, comments) {
    parse_program_text("// leading\n//\nMain(0,0) |: // a // b \" [ :|\n Print[\"x\"] //\n:|\n");
    custom_worker* b = body(deflist_slot(prog->deflist, 0));
    // Print and its string are the two entries. The comment after the |: holds a quote, a [ and a
    // :|, and if one of them counted, a string or call would open or the body would end too soon.
    EXPECT_EQ(b->num_workers, 2);

    use_fresh_program();
    std::string out;
    // A newline is what ends a comment. Text that stops inside one leaves the comment state open,
    // so the load ends with -3 even though the worker before it is complete.
    EXPECT_EQ(expect_load_exit([&] { parse_program_text("Main(0,0) |: :|\n// last line"); }, &out), -3);
    EXPECT_EQ(out, "Error: Current parse state is Single Line Comment(8) in first pass but there are no more "
                   "characters to parse.\n");
}

TEST_F(loader_test, an_escaped_slash_in_a_string_starts_no_comment) {
    parse_program_text("Main(0,0) |: Print[\"a\\//b\"] :|\n");
    custom_worker* b = body(deflist_slot(prog->deflist, 0));
    ASSERT_EQ(b->num_workers, 2);
    // An entry keeps its source text with quotes and backslash; the escape is not applied to the
    // name.
    EXPECT_STREQ(b->worker_list[1].name, "\"a\\//b\"");
}

TEST_F(loader_test, carriage_returns_are_blanks) {
    parse_program_text("Main(0,0)\r\n|:\r\n    x <- 5 // five\r\n    Print[x]\r\n:|\r\n");
    worker_def* main_def = deflist_slot(prog->deflist, 0);
    EXPECT_STREQ(main_def->name, "Main");
    custom_worker* b = body(main_def);
    // The assignment gives the entries 5 and x, and Print[x] adds only Print because x is already
    // there, which makes 3. A carriage return kept as text would show in the names compared here.
    ASSERT_EQ(b->num_workers, 3);
    EXPECT_STREQ(b->worker_list[0].name, "5");
    EXPECT_STREQ(b->worker_list[1].name, "x");
    EXPECT_STREQ(b->worker_list[2].name, "Print");
}

TEST_F(loader_test, first_pass_errors) {
    struct error_case {
        std::string text;
        // In these rows -1 stands for something wrong where it is found, such as a stray :| or an
        // import without a name, and -3 for text that ends while something is still open.
        int status;
        std::string printed;
    } cases[] = {
        {"A(0,0) |: :|\n:| a\n1\n2\n3\n4\n5\n6\n7", -1, "Error: Unexpected closing bracket (:|) found:\n:| a\n1\n2\n3\n4\n5"},
        {"Main(0,0) |: Print[1]\n", -3,
         "Error: Current parse state is Block(2) in first pass but there are no more characters to parse.\n"
         "Worker Main appears to be missing a closing bracket (:|)\n"},
        {"Main(0,0) |: Print[\"x]\n:|", -3,
         "Error: Current parse state is String(3) in first pass but there are no more characters to parse.\n"},
        {"Main(0,0)", -3,
         "Error: Current parse state is Worker(1) in first pass but there are no more characters to parse.\n"},
        {"Import   \n", -1, "Error: Import statement with no file name\n"},
        {"Import", -1, "Error: Import statement with no file name\n"},
        {"Company Open |: Long::x\n", -3, "Error: Company Open appears to be missing a closing bracket (:|)\n"},
    };
    for (const error_case& c : cases) {
        std::string out;
        EXPECT_EQ(expect_load_exit([&] { parse_program_text(c.text); }, &out), c.status) << c.text;
        EXPECT_EQ(out, c.printed) << c.text;
    }
}

TEST_F(loader_test, imports) {
    write("lib.drune", "Helper(1,1) |: out(0) <- in(0) :|\n");
    write("x", "Other(0,1) |: out(0) <- 1 :|\n");
    // The three imports cover blanks after the name, a comment after the name, and a file that
    // does not exist. The last one prints a warning and the load goes on.
    std::string out = printed_by([&] {
        parse_program_text("Import lib.drune   \nImport x // the other one\nImport missing.drune\n"
                           "Main(0,0) |: Print[Helper[Other[]]] :|\n");
    });
    EXPECT_EQ(out, "Warning: Could not open import file: missing.drune\n");
    EXPECT_NE(def_named("Helper"), nullptr);
    EXPECT_NE(def_named("Other"), nullptr);
    // Print, Helper and Other, one entry for each call in the nested expression.
    EXPECT_EQ(body(deflist_slot(prog->deflist, 0))->num_workers, 3);
}

TEST_F(loader_test, thirty_two_imports_per_file) {
    std::string imports;
    // Each file defines a worker of its own, so finding W31 proves that the 32nd import was still
    // read.
    for (int i = 0; i < 32; ++i) {
        std::string name = "f" + std::to_string(i) + ".drune";
        write(name, "W" + std::to_string(i) + "(0,0) |: :|\n");
        imports += "Import " + name + "\n";
    }
    parse_program_text(imports);
    EXPECT_NE(def_named("W31"), nullptr);

    std::string out;
    // The 33rd statement names f0.drune again, a file already imported at the top of the same
    // text, so the limit counts statements and not different files.
    EXPECT_EQ(expect_load_exit([&] { parse_program_text(imports + "Import f0.drune\n"); }, &out), -1);
    EXPECT_EQ(out, "Error: You cannot have more than 32 import statements in the same file\n");
}

TEST_F(loader_test, a_file_is_parsed_once_however_often_it_is_imported) {
    // a.drune and b.drune import each other, and the shared file is reached both as ./shared.drune
    // and as shared.drune. Comparing names as they are spelled would parse it twice, and without a
    // record of files already begun the circle would not end.
    write("a.drune", "Import b.drune\nImport ./shared.drune\nA(0,0) |: :|\n");
    write("b.drune", "Import a.drune\nImport shared.drune\nB(0,0) |: :|\n");
    write("shared.drune", "Shared(0,0) |: :|\n");
    write("main.drune", "Import a.drune\nImport shared.drune\nMain(0,0) |: :|\n");
    // The result replaces the fixture's prog because definitions_named counts in prog.
    std::string out = printed_by([&] { prog = load_program("main.drune", initpredefworkers); });
    ASSERT_NE(prog, nullptr);
    parser_kept_alive().push_back(prog);
    EXPECT_EQ(definitions_named("A"), 1);
    EXPECT_EQ(definitions_named("B"), 1);
    EXPECT_EQ(definitions_named("Shared"), 1);
    EXPECT_EQ(definitions_named("Main"), 1);
}

TEST_F(loader_test, a_main_in_an_imported_file_replaces_the_importing_files_main) {
    write("lib.drune", "Main(0,0) |: Print[\"from lib\"] :|\n");
    parse_program_text("Import lib.drune\nMain(0,0) |: Print[\"mine\"]\nPrint[\"again\"] :|\n");
    custom_worker* b = body(deflist_slot(prog->deflist, 0));
    // The two Prints of the importing file would give 4 entries, and both bodies together 6.
    ASSERT_EQ(b->num_workers, 2);  // only the imported body, not both
    EXPECT_STREQ(b->worker_list[1].name, "\"from lib\"");
}

TEST_F(loader_test, load_program_prints_its_progress_and_checks_for_main) {
    write("hello.drune", "Main(0,0) |: Print[\"hi\"] :|\n");
    program* loaded = nullptr;
    std::string out = printed_by([&] { loaded = load_program("hello.drune", initpredefworkers); });
    ASSERT_NE(loaded, nullptr);
    parser_kept_alive().push_back(loaded);
    // 28 is the byte count of hello.drune with its newline, so a change to that text needs a new
    // number here.
    EXPECT_EQ(out, "Loading program hello.drune\nReading text program\nSize: 28\ninitpredefworkers()\nparse\n");

    out = printed_by([&] { loaded = load_program("nothing.drune", initpredefworkers); });
    // A file that cannot be opened gives null and a message and does not pass through the exit
    // hook, unlike the missing Main at the end of this test.
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(out, "Loading program nothing.drune\nError: Could not open file\n");

    write("old.kvl", "anything");
    // The file exists, yet a .kvl name gives null after the first progress line, before anything
    // is read as text.
    out = printed_by([&] { loaded = load_program("old.kvl", initpredefworkers); });
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(out, "Loading program old.kvl\n");

    write("nomain.drune", "Helper(0,0) |: :|\n");
    EXPECT_EQ(expect_load_exit([&] { load_program("nomain.drune", initpredefworkers); }, &out), -1);
    // The progress lines are printed before the error, so the comparison starts behind "parse\n",
    // which is 6 characters long.
    EXPECT_EQ(out.substr(out.find("parse\n") + 6), "Error: The program has no worker named Main\n");
}

// A load that ends (here through the throwing exit hook) frees the program it made on its way out; the address
// sanitizer's leak check finds what it would leave.
TEST_F(loader_test, a_load_that_ends_frees_the_program_it_made) {
    // Imported by bad_import.drune below, so it must be written before the loop runs. Its body
    // calls a worker that no file defines, which puts the error inside an import.
    write("broken_lib.drune", "Lib(0,1) |: out(0) <- Missing[] :|\n");
    // Helper refers to in(40) and out(70) although its header gives 0 and 0; the Print[ left open
    // in Main is the syntax error.
    write("grows.drune", "Helper(0,0) |: in(40) out(70) :|\nMain(0,0) |: Print[ :|\n");
    struct case_row {
        const char* file;
        const char* text;
    } rows[] = {
        {"unclosed.drune", "Main(0,0) |: Print[\"hi\"]\n"},
        {"bad_call.drune", "Helper(0,0) |: :|\nMain(0,0) |: Nowhere[1] :|\n"},
        {"bad_import.drune", "Import broken_lib.drune\nMain(0,0) |: Print[\"hi\"] :|\n"},
        {"two_mains.drune", "Main(0,0) |: Print[\"a\"] :|\nMain(0,0) |: Print[ :|\n"},
        {"methods.drune", "Company Point |:\n Long::x\n:|\nA@Point(1,1) |: :|\nB@Point(1,1) |: :|\n"
                          "C@Point(1,1) |: :|\nD@Point(1,1) |: :|\nE@Point(1,1) |: :|\n"},
    };
    // The rows end the load in different states: an unclosed body, an unknown worker, a failing
    // import, a second Main, and five methods on one company in a program without Main.
    for (const case_row& row : rows) {
        write(row.file, row.text);
        std::string out;
        // No program pointer comes back from a load that ends, so nothing is added to
        // parser_kept_alive here. That is what lets the leak check see memory left behind.
        EXPECT_NE(expect_load_exit([&] { load_program(row.file, initpredefworkers); }, &out), 0) << row.file;
    }
    std::string out;
    EXPECT_NE(expect_load_exit([&] { load_program("grows.drune", initpredefworkers); }, &out), 0);
}

}  // namespace
