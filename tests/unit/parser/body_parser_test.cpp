// Worker bodies: the entries and wires that expressions give, blocks and ties, and every syntax error.
#include <gtest/gtest.h>

#include <string>

#include "values/company_ids.h"
#include "model/lookup.h"
#include "parser_test_support.h"
#include "runtime/datum.h"

namespace {

// Foo, Bar and Two are declared with fixed input and output counts, in that order, so that calls
// in the test bodies resolve to them and wrong counts can be provoked. The base SetUp has to run
// first, since custom works on what the base fixture prepares.
struct body_parser_test : parser_fixture {
    void SetUp() override {
        parser_fixture::SetUp();
        custom("Foo", 1, 1);
        custom("Bar", 1, 1);
        custom("Two", 2, 1);
    }
    // Looking up by kind as well as by text keeps a call apart from a local or constant of the
    // same name. The tests read a negative index as not found.
    int32_t call_of(worker_def* def, const char* name) { return entry_named(def, name, ENTRY_CALL); }
    int32_t local_of(worker_def* def, const char* name) { return entry_named(def, name, ENTRY_LOCAL); }
};

// The x written on the first line and the x read on the second are the same entry, which is why
// the body has three entries and not four. The has_wire arguments run source entry, its output,
// target entry, its input.
TEST_F(body_parser_test, a_local_is_one_entry_fed_by_its_constant) {
    worker_def* def = body_of("x <- 5\nPrint[x]\n");
    int32_t x = local_of(def, "x");
    int32_t five = entry_named(def, "5", ENTRY_CONSTANT);
    int32_t print = call_of(def, "Print");
    ASSERT_GE(x, 0);
    ASSERT_GE(five, 0);
    ASSERT_GE(print, 0);
    EXPECT_EQ(body(def)->num_workers, 3);
    EXPECT_TRUE(has_wire(def, five, 0, x, 0));
    EXPECT_TRUE(has_wire(def, x, 0, print, 0));
    EXPECT_EQ(entry(def, five).value_index.constant->c.integers.num_a, 5);
    EXPECT_FLOAT_EQ(entry(def, x).x, 2.0f);  // an output target
    EXPECT_FLOAT_EQ(entry(def, print).x, 1.0f);
}

// With no worker to take counts from, the call itself supplies them: two inputs in the brackets
// and two targets before the arrow. The outputs go to the targets from left to right.
TEST_F(body_parser_test, a_method_without_a_worker_becomes_a_magic_method) {
    worker_def* def = body_of("a, b <- Slice[\"hello\", 2]");
    int32_t slice = call_of(def, "Slice");
    ASSERT_GE(slice, 0);
    worker_def* magic = entry(def, slice).value_index.callee;
    EXPECT_EQ(magic->type & TYPE_MASK, TYPE_MAGIC);
    EXPECT_EQ(magic->num_inputs, 2);
    EXPECT_EQ(magic->num_outputs, 2);
    EXPECT_TRUE(has_wire(def, slice, 0, local_of(def, "a"), 0));
    EXPECT_TRUE(has_wire(def, slice, 1, local_of(def, "b"), 0));
    EXPECT_EQ(wires_into(def, slice, 0).size(), 1u);
    EXPECT_EQ(wires_into(def, slice, 1).size(), 1u);
}

// The list after the name goes on numbering where the list before it stopped, so b reaches input 1
// in every spelling. The count of two wires rules out an input connected twice.
TEST_F(body_parser_test, inputs_before_and_after_the_name_are_one_list) {
    for (const char* text : {"[a, b]Append", "Append[a, b]", "[a]Append[b]", "[a] Append [b]"}) {
        worker_def* def = body_of(text);
        int32_t append = call_of(def, "Append");
        ASSERT_GE(append, 0) << text;
        EXPECT_TRUE(has_wire(def, local_of(def, "a"), 0, append, 0)) << text;
        EXPECT_TRUE(has_wire(def, local_of(def, "b"), 0, append, 1)) << text;
        EXPECT_EQ(body(def)->num_wires, 2) << text;
    }
}

// The counts become the highest number used plus one: in(1) gives 2 inputs, and out(2) gives 3
// outputs although out(1) does not occur.
TEST_F(body_parser_test, inputs_and_outputs_of_the_worker_grow_its_counts) {
    worker_def* def = body_of("out(0) <- Append[in(0), \"!\"]\nout(2) <- in(1)");
    int32_t in0 = entry_named(def, "in(0)", ENTRY_INPUT);
    int32_t out0 = entry_named(def, "out(0)", ENTRY_OUTPUT);
    ASSERT_GE(in0, 0);
    ASSERT_GE(out0, 0);
    EXPECT_EQ(entry(def, out0).io_num, 0);
    EXPECT_EQ(def->num_inputs, 2);
    EXPECT_EQ(def->num_outputs, 3);
    EXPECT_TRUE(has_wire(def, call_of(def, "Append"), 0, out0, 0));
    EXPECT_TRUE(has_wire(def, in0, 0, call_of(def, "Append"), 0));
}

TEST_F(body_parser_test, the_previous_output_feeds_the_next_expression_on_its_line) {
    worker_def* same_line = body_of("Foo[a] Bar[]");
    EXPECT_TRUE(has_wire(same_line, call_of(same_line, "Foo"), 0, call_of(same_line, "Bar"), 0));

    worker_def* to_local = body_of("Foo[a] x");
    EXPECT_TRUE(has_wire(to_local, call_of(to_local, "Foo"), 0, local_of(to_local, "x"), 0));

    std::string out;
    worker_def* other_line = nullptr;
    // A line feed ends the carrying over, so Bar is left without its input and loading stops. The
    // lambda does not get as far as assigning other_line, so it must not be used afterwards.
    EXPECT_EQ(expect_load_exit([&] { other_line = body_of("Foo[a]\nBar[]"); }, &out), -1);
    EXPECT_EQ(out, "Error: Worker Bar expects 1 input(s), but was only given 0 input(s)\n");

    worker_def* two_lines = body_of("Foo[a]\nBar[b]");
    // Exactly one wire means that Foo's output was dropped at the line end and did not join b.
    EXPECT_TRUE(wires_into(two_lines, call_of(two_lines, "Bar"), 0).size() == 1);
    EXPECT_TRUE(has_wire(two_lines, local_of(two_lines, "b"), 0, call_of(two_lines, "Bar"), 0));

    // an input list on the next line belongs to the next expression
    worker_def* next_list = body_of("Foo[a]\n[b]Bar");
    EXPECT_TRUE(has_wire(next_list, local_of(next_list, "b"), 0, call_of(next_list, "Bar"), 0));
}

TEST_F(body_parser_test, a_line_feed_before_an_earlier_block_does_not_cut_a_later_line) {
    // the line feed after If's inputs must not keep Bar from taking Foo's output
    worker_def* def = body_of("If[c]\n|: Foo[a] Bar[] :|");
    EXPECT_TRUE(has_wire(def, call_of(def, "Foo"), 0, call_of(def, "Bar"), 0));
}

// Block n hangs on output n of the If. Here the Print calls already have their input, so they are
// tied by a wire to input -1, which delivers no value and just makes them wait; null_input counts
// such wires.
TEST_F(body_parser_test, if_blocks_wait_for_one_output_each) {
    worker_def* def = body_of("If[c] |: Print[\"yes\"] :| |: Print[\"no\"] :|");
    int32_t if_call = call_of(def, "If");
    int32_t yes = -1, no = -1;
    // Both calls are named Print, so a search by name cannot tell them apart. The loop depends on
    // entries being stored in text order: the first is the yes branch.
    for (int32_t i = 0; i < body(def)->num_workers; ++i) {
        if (entry(def, i).type != ENTRY_CALL || std::string(entry(def, i).name) != "Print") continue;
        (yes < 0 ? yes : no) = i;
    }
    ASSERT_GE(yes, 0);
    ASSERT_GE(no, 0);
    EXPECT_TRUE(has_wire(def, if_call, 0, yes, -1));
    EXPECT_TRUE(has_wire(def, if_call, 1, no, -1));
    EXPECT_EQ(entry(def, yes).null_input, 1);
    EXPECT_EQ(entry(def, no).null_input, 1);
    // each Print has exactly its own string as input 0
    EXPECT_EQ(wires_into(def, yes, 0).size(), 1u);
    EXPECT_EQ(wires_into(def, no, 0).size(), 1u);
    EXPECT_EQ(std::string(entry(def, wires_into(def, no, 0)[0].from).name), "\"no\"");
}

// An input left open inside a block takes the block's value, and that wire already makes the
// worker wait, so null_input stays 0. Filling one open input is silent, filling two prints a
// warning, and mixing a written ~ with open inputs prints a different one while both inputs still
// get wired.
TEST_F(body_parser_test, block_ties_and_their_warnings) {
    std::string out = printed_by([&] {
        worker_def* def = body_of("If[c] |: Print[] :|");
        EXPECT_TRUE(has_wire(def, call_of(def, "If"), 0, call_of(def, "Print"), 0));
        EXPECT_EQ(entry(def, call_of(def, "Print")).null_input, 0);
    });
    EXPECT_EQ(out, "");

    out = printed_by([&] {
        worker_def* def = body_of("If[c] |: Two[] :|");
        EXPECT_TRUE(has_wire(def, call_of(def, "If"), 0, call_of(def, "Two"), 0));
        EXPECT_TRUE(has_wire(def, call_of(def, "If"), 0, call_of(def, "Two"), 1));
    });
    EXPECT_EQ(out, "Warning: More than one input of worker Two implicitly tied to block (2 inputs implicitly tied)");

    out = printed_by([&] {
        worker_def* def = body_of("If[c] |: Two[~] :|");
        EXPECT_TRUE(has_wire(def, call_of(def, "If"), 0, call_of(def, "Two"), 0));
        EXPECT_TRUE(has_wire(def, call_of(def, "If"), 0, call_of(def, "Two"), 1));
    });
    EXPECT_EQ(out,
              "Warning: Worker is attached to block both explicityly and implicity (i.e. at least one input was stated "
              "as ~, but there are still unsatisfied inputs)\n");

    // a local name in a block gets no control wire; ~ in a nested input is the enclosing block's value
    worker_def* def = body_of("If[c] |: x <- 1\n Print[Foo[~]] :|");
    EXPECT_EQ(wires_into(def, local_of(def, "x"), -1).size(), 0u);
    EXPECT_TRUE(has_wire(def, call_of(def, "If"), 0, call_of(def, "Foo"), 0));
    EXPECT_EQ(entry(def, call_of(def, "Foo")).null_input, 0);
    // Print's input comes from Foo, so Print itself takes nothing from the block and needs the
    // control wire.
    EXPECT_TRUE(has_wire(def, call_of(def, "If"), 0, call_of(def, "Print"), -1));
}

// The inner If is itself a worker in the outer block and waits on output 0. Once both inner
// closers are passed, the next block belongs to the outer If again and takes its output 1, not the
// inner one's.
TEST_F(body_parser_test, nested_blocks_use_the_innermost) {
    worker_def* def = body_of("If[a] |: If[b] |: Print[\"x\"] :| :| |: Print[\"y\"] :|");
    int32_t outer = entry_named(def, "If", ENTRY_CALL);
    int32_t inner = -1;
    // Entries follow the text, so the search for the second If can begin right after the first.
    for (int32_t i = outer + 1; i < body(def)->num_workers; ++i)
        if (std::string(entry(def, i).name) == "If") inner = i;
    ASSERT_GT(inner, outer);
    EXPECT_TRUE(has_wire(def, outer, 0, inner, -1));
    int32_t px = -1, py = -1;
    for (int32_t i = 0; i < body(def)->num_workers; ++i) {
        if (std::string(entry(def, i).name) != "Print") continue;
        (px < 0 ? px : py) = i;
    }
    EXPECT_TRUE(has_wire(def, inner, 0, px, -1));
    EXPECT_TRUE(has_wire(def, outer, 1, py, -1));
}

TEST_F(body_parser_test, comments_strings_and_list_constants_do_not_disturb_the_syntax) {
    // The comment holds a quote, an open bracket and a block closer, which would each upset the
    // parser if read as code. The list constant and the last string hide the same signs inside
    // quotes, and the entries must keep the whole text as their name.
    worker_def* def = body_of("x <- 5 // five \" [ // :| \nPrint[x]\nPrint[{1, [2], \":|\"}]\nPrint[\"a // b :| [\"]");
    int32_t five = entry_named(def, "5", ENTRY_CONSTANT);
    ASSERT_GE(five, 0);  // a trailing comment is not part of the constant
    EXPECT_EQ(entry(def, five).value_index.constant->company->type_id, WHOLE_NUMBER_ID);
    int32_t list = entry_named(def, "{1, [2], \":|\"}", ENTRY_CONSTANT);
    ASSERT_GE(list, 0);
    EXPECT_EQ(entry(def, list).value_index.constant->company->type_id, LIST_ID);
    EXPECT_GE(entry_named(def, "\"a // b :| [\"", ENTRY_CONSTANT), 0);
}

TEST_F(body_parser_test, rooms_and_globals) {
    worker_def* def = custom("G");
    // The worker is put together by hand because it has to list Config among its stores before
    // parse_body meets the names that use it.
    def->uses = static_cast<char**>(calloc(1, sizeof(char*)));
    def->uses[0] = strdup("Config");
    def->num_uses = 1;
    std::string text = "Config::limit <- Total >>[o]\n::count <- 1\nPrint[Config::name]\nq <- Size <<[o, 3]";
    parse_body(def, text, block_view{});
    int32_t get_room = entry_named(def, "Total", ENTRY_GET_ROOM);
    int32_t set_room = entry_named(def, "Size", ENTRY_SET_ROOM);
    ASSERT_GE(get_room, 0);
    ASSERT_GE(set_room, 0);
    int32_t set_global = entry_named(def, "Config::limit", ENTRY_SET_GLOBAL);
    ASSERT_GE(set_global, 0);
    // The store is the index into the worker's uses, where Config is the first.
    EXPECT_EQ(entry(def, set_global).value_index.store, 0);
    EXPECT_TRUE(has_wire(def, get_room, 0, set_global, 0));
    // A name with nothing before the :: is accepted here because the worker uses a store; without
    // one the same form is an error, as the syntax error cases show.
    EXPECT_GE(entry_named(def, "::count", ENTRY_SET_GLOBAL), 0);
    EXPECT_GE(entry_named(def, "Config::name", ENTRY_GET_GLOBAL), 0);
    EXPECT_TRUE(def->flags & FLAG_WRITES_GLOBAL);
}

// An entry's name holds 255 characters, here the opening quote and 254 letters, while the constant
// keeps the full string: length 401 for 400 letters. The second half does the same for a call,
// which must find its worker by all 300 characters and not by the cut name.
TEST_F(body_parser_test, long_texts_are_cut_in_the_entry_but_used_whole) {
    std::string long_string(400, 'a');
    worker_def* def = body_of("Print[\"" + long_string + "\"]");
    int32_t constant = wires_into(def, call_of(def, "Print"), 0)[0].from;
    EXPECT_EQ(strlen(entry(def, constant).name), 255u);
    const datum* value = entry(def, constant).value_index.constant;
    EXPECT_EQ(value->c.generic.len, 401);

    std::string long_name(300, 'W');
    custom(long_name.c_str(), 0, 1);
    worker_def* caller = body_of(long_name + "[]");
    ASSERT_EQ(body(caller)->num_workers, 1);
    EXPECT_EQ(entry(caller, 0).value_index.callee->name, long_name);
}

// A body text, the status the load must end with, and the complete output, compared character by
// character.
struct error_case {
    const char* text;
    int status;
    const char* printed;
};

TEST_F(body_parser_test, syntax_errors_print_their_text_and_end_with_their_status) {
    // The quoted source starts at the beginning of the offending line, or at the bracket itself
    // for a stray closer, and goes on for at most five further lines, which is why l6 and l7 are
    // missing. A ~ outside any block ends with -2, the other cases with -1. In the nested If case
    // the single closer ends the inner block, so one is still missing.
    const error_case cases[] = {
        {"Foo[a][b]", -1, "Error: Too many input blocks at\nFoo[a][\n"},
        {"x <- 1\n  Foo[a] [b]", -1, "Error: Too many input blocks at\n  Foo[a] [\n"},
        {"Print[~]", -2, "Error: Reference to parent block (~), but block depth is 0\n"},
        {"Print[1, ", -1,
         "Syntax Error: State is Between Input but there are no more characters left to process.\nPrint[1, \n"},
        {"x <- [a", -1,
         "Syntax Error: State is Pre Input but there are no more characters left to process.\nx <- [a\n"},
        {"x <- :|\nl1\nl2\nl3\nl4\nl5\nl6\nl7", -1,
         "Error: Expected a worker name, but found a closing bracket (:|) instead at:\n:|\nl1\nl2\nl3\nl4\nl5"},
        {"If[c] |: Print[1]", -1, "Syntax Error: Missing 1 block close symbol(s) (:|)\n"},
        {"If[c] |: If[d] |: Print[1] :|", -1, "Syntax Error: Missing 1 block close symbol(s) (:|)\n"},
        {"Nope[1, x]", -1,
         "Could not find a worker named Nope or a method of the same name with 2 inputs and at least 0 outputs\n"
         "Input 0 was 1\nInput 1 was x\n"},
        {"Two[1]", -1, "Error: Worker Two expects 2 input(s), but was only given 1 input(s)\n"},
        {"Print[1, 2]", -1, "Error: Worker Print takes 1 input(s), but was given 2 input(s) in worker T\n"},
        {"a, b <- Print[1]", -1, "Error: Worker Print has 1 output(s), but was given 2 output target(s) in worker T\n"},
        {"Foo[a] 5", -1, "Error: Value 5 takes 0 input(s), but was given 1 input(s) in worker T\n"},
        {"::x <- 1", -1,
         "Error: Worker T writes the global variable ::x but is not declared to use any global store\n"},
        {"Other::x <- 1", -1, "Error: Worker T is not declared to use global store Other but references it.\n"},
        {"Print[a :| ]", -1, "Syntax Error: Closing bracket (:|) without an open block in worker T at:\n:|\n"},
        {"out(70000) <- 1", -1, "Syntax Error: out(70000) in worker T names an input or output number above 65534\n"},
    };
    for (const error_case& c : cases) {
        std::string out;
        // Loading ends the run on an error, so the call is wrapped to catch the status and the
        // output, and the loop can go on to the next case.
        int status = expect_load_exit([&] { body_of(c.text); }, &out);
        EXPECT_EQ(status, c.status) << "text: " << c.text;
        EXPECT_EQ(out, c.printed) << "text: " << c.text;
    }
}

TEST_F(body_parser_test, limits_give_syntax_errors) {
    std::string many_outputs, many_inputs = "Print[", blocks = "x <- 1\n";
    // The loop adds 33 targets and the line after it one more, 34 against a limit of 32.
    for (int i = 0; i < 33; ++i) many_outputs += "o" + std::to_string(i) + ", ";
    many_outputs += "o <- 1";
    for (int i = 0; i < 33; ++i) many_inputs += std::to_string(i) + (i < 32 ? ", " : "]");
    for (int i = 0; i < 33; ++i) blocks += "If[c] |: ";
    std::string deep = "Print[";
    // A hundred calls inside Print go well past the limit of 64, and the 101 closing brackets
    // match them and Print, so depth is the sole error in the text.
    for (int i = 0; i < 100; ++i) deep += "Foo[";
    deep += "1" + std::string(101, ']');
    std::string big;
    // The names and values differ on each line, so a line adds two entries, a constant and a
    // local. The limit of 1024 is reached after 512 lines.
    for (int i = 0; i < 1100; ++i) big += "x" + std::to_string(i) + " <- " + std::to_string(i) + "\n";

    custom("Thirty", 30, 0);
    std::string many_wires = "If[c] |:\n";
    // After 68 calls there are 68 * 30 = 2040 tied wires plus the one into If, and the 69th call
    // goes over 2047. There are fewer than a hundred entries by then.
    for (int i = 0; i < 80; ++i) many_wires += "    Thirty[]\n";  // 30 tied inputs each: wires run out first
    many_wires += ":|";

    // The cases point into the strings built above, so those must not change or go out of scope
    // while the array is in use.
    const error_case cases[] = {
        {many_outputs.c_str(), -1, "Syntax Error: An expression in worker T has more than 32 output targets\n"},
        {many_inputs.c_str(), -1, "Syntax Error: An expression in worker T has more than 32 inputs\n"},
        {blocks.c_str(), -1, "Syntax Error: Worker T nests more than 32 blocks\n"},
        {deep.c_str(), -1, "Syntax Error: Inputs in worker T are nested more than 64 deep\n"},
        {big.c_str(), -1, "Syntax Error: Worker T is too big: a body holds at most 1024 entries and 2047 wires\n"},
    };
    for (const error_case& c : cases) {
        std::string out;
        EXPECT_EQ(expect_load_exit([&] { body_of(c.text); }, &out), c.status);
        EXPECT_EQ(out, c.printed);
    }

    std::string out;
    // Tying 30 inputs at once prints a warning for the calls before the failure, so just the end
    // of the output is compared.
    EXPECT_EQ(expect_load_exit([&] { body_of(many_wires); }, &out), -1);
    const std::string too_big = "Syntax Error: Worker T is too big: a body holds at most 1024 entries and 2047 wires\n";
    // Without this check a shorter output would make the subtraction below wrap around to a huge
    // position.
    ASSERT_GE(out.size(), too_big.size());
    EXPECT_EQ(out.substr(out.size() - too_big.size()), too_big);

    // just inside the limits
    std::string ok_deep = "Print[";
    for (int i = 0; i < 60; ++i) ok_deep += "Foo[";
    ok_deep += "1" + std::string(61, ']');
    worker_def* def = body_of(ok_deep);
    // Sixty Foo calls, Print and the constant 1 make 62 entries, nested 61 deep, which is still
    // under 64.
    EXPECT_EQ(body(def)->num_workers, 62);
}

}  // namespace
