/*
 * Checks what adding entries and wires to a worker definition's body leaves behind in the body and
 * in the definition itself. The tests of the adders start from a fresh program, call the adders,
 * and read the result back through entry() and body(). An adder returns the index of its entry or
 * wire, or BODY_FULL or BAD_ARGUMENT when it refuses, and a refusal must leave counts and flags as
 * they were. A reference to an undeclared global store ends the load instead, so those tests set a
 * hook that throws and catch the status.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/load_error.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "model_test_support.h"

namespace {

// Carries the status given to end_load out to the catch block of the test that caused it.
struct load_ended {
    int status;
};

// The hook may not return, so it leaves by an exception that unwinds through the adder back into
// the test.
[[noreturn]] void throw_on_end_load(int status) { throw load_ended{status}; }

// Makes end_load throw for the test's lifetime.
class load_hook : public testing::Test {
protected:
    void SetUp() override { set_load_exit_hook(throw_on_end_load); }
    // The hook is process-wide state: left in place, it would also catch the end of the load in
    // the last test, which needs the process to exit.
    void TearDown() override { set_load_exit_hook(nullptr); }
};

// The order of the names matters: a store's number is its index in uses, so the first name is
// store 0 and the second store 1. Names are copied with strdup, so the definition does not point
// into the caller's list.
void give_uses(worker_def* def, std::initializer_list<const char*> names) {
    def->num_uses = static_cast<int32_t>(names.size());
    def->uses = new char*[names.size()];
    int i = 0;
    for (const char* n : names) def->uses[i++] = strdup(n);
}

TEST(entries, generic_entry_fields) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    // A new body starts out dirty, so the flag is cleared here; only then does the check for 1 at
    // the end show that the add set it.
    body(def)->dirty = 0;
    int32_t i = generic_add_to_def(def, "Print", 2, ENTRY_CALL, 1, 1, 1.0f, 2.0f);
    EXPECT_EQ(i, 0);
    const worker_entry& e = entry(def, i);
    EXPECT_STREQ(e.name, "Print");
    EXPECT_FLOAT_EQ(e.x, 1.0f);
    EXPECT_FLOAT_EQ(e.y, 2.0f);
    // The width follows the length of the name: Print has 5 characters, so (5 + 0.5) * 0.2 = 1.1.
    EXPECT_FLOAT_EQ(e.width, (5 + 0.5f) * 0.2f);
    EXPECT_FLOAT_EQ(e.height, 0.25f);
    EXPECT_EQ(e.category, 2);
    EXPECT_EQ(e.num_inputs, 1);
    EXPECT_EQ(e.num_outputs, 1);
    EXPECT_EQ(e.cache_def, nullptr);
    EXPECT_EQ(e.null_input, 0);
    EXPECT_EQ(body(def)->num_workers, 1);
    EXPECT_EQ(body(def)->dirty, 1);
}

TEST(entries, name_cut_to_255_characters) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    std::string long_name(300, 'x');
    int32_t a = add_local(def, long_name.c_str(), 1, 1);
    EXPECT_EQ(std::string(entry(def, a).name), long_name.substr(0, 255));
    // The width comes from the cut name, not from the 300 characters passed in: (255 + 0.5) * 0.2
    // = 51.1.
    EXPECT_FLOAT_EQ(entry(def, a).width, (255 + 0.5f) * 0.2f);
    // the same long name finds the entry that holds its cut form
    EXPECT_EQ(add_local(def, long_name.c_str(), 1, 1), a);
}

TEST(entries, kinds_and_their_counts) {
    program* prog = test_program();
    worker_def* callee = create_worker(prog, "Callee", 3, 2, 0);
    worker_def* def = custom_def(prog, "W");
    struct expect_row {
        int32_t index;
        int32_t type, inputs, outputs, category;
    };
    // Braces evaluate their rows in order, so the adds run from top to bottom. A call takes its
    // counts from the callee, here 3 and 2, while the other kinds have fixed counts. The get and
    // the set of the same room have different types, so they must be two entries.
    const expect_row rows[] = {
        {add_worker_call(def, callee, 1, 1), ENTRY_CALL, 3, 2, 2},
        {add_get_room(def, "Count", 1, 1), ENTRY_GET_ROOM, 1, 1, 1},
        {add_set_room(def, "Count", 1, 1), ENTRY_SET_ROOM, 2, 1, 1},
        {add_local(def, "x", 1, 1), ENTRY_LOCAL, 1, 1, 1},
        {add_input(def, "a(0)", 0, 1, 1), ENTRY_INPUT, 0, 1, 1},
        {add_output(def, "r(0)", 0, 2, 2), ENTRY_OUTPUT, 1, 0, 1},
    };
    for (const expect_row& r : rows) {
        ASSERT_GE(r.index, 0);
        const worker_entry& e = entry(def, r.index);
        EXPECT_EQ(e.type, r.type) << r.index;
        EXPECT_EQ(e.num_inputs, r.inputs) << r.index;
        EXPECT_EQ(e.num_outputs, r.outputs) << r.index;
        EXPECT_EQ(e.category, r.category) << r.index;
    }
    EXPECT_EQ(entry(def, rows[0].index).value_index.callee, callee);
    EXPECT_STREQ(entry(def, rows[0].index).name, "Callee");
    // Without a callee there are no name or counts to copy, so the call is refused.
    EXPECT_EQ(add_worker_call(def, nullptr, 1, 1), BAD_ARGUMENT);
}

TEST(locals, two_references_to_one_name_give_one_entry) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    EXPECT_EQ(find_local(def, "x"), -1);
    int32_t first = add_local(def, "x", 1, 1);
    add_local(def, "y", 1, 1);
    // The add of y in between shows that the whole list is searched, not just the newest entry.
    // That is why the count below is 2 after three adds.
    EXPECT_EQ(add_local(def, "x", 1, 1), first);
    EXPECT_EQ(find_local(def, "x"), first);
    // Names are compared with their case, so X is not x.
    EXPECT_EQ(find_local(def, "X"), -1);
    EXPECT_EQ(body(def)->num_workers, 2);
}

TEST(inputs_outputs, input_2_on_no_inputs_gives_3_inputs_typed_0) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    // Inputs are numbered from 0, so number 2 needs three of them. Inputs 0 and 1 get type 0 as
    // well, although no entry stands for them yet.
    int32_t i = add_input(def, "c", 2, 1, 1);
    EXPECT_EQ(def->num_inputs, 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(def->input_types[k], 0);
    EXPECT_EQ(entry(def, i).io_num, 2);
    EXPECT_EQ(entry(def, i).type, ENTRY_INPUT);
}

TEST(inputs_outputs, growing_keeps_the_types_already_set_and_a_lower_number_does_not_shrink) {
    program* prog = test_program();
    worker_def* def = create_worker(prog, "W", 2, 1, TYPE_CUSTOM);
    def->input_types[0] = 3;
    def->input_types[1] = 2;
    def->output_types[0] = 5;
    add_input(def, "a", 0, 1, 1);
    EXPECT_EQ(def->num_inputs, 2);
    // Number 4 grows the array from 2 to 5 types: the first two keep 3 and 2, and the new ones are
    // 0.
    add_input(def, "d", 4, 1, 1);
    ASSERT_EQ(def->num_inputs, 5);
    EXPECT_EQ(def->input_types[0], 3);
    EXPECT_EQ(def->input_types[1], 2);
    EXPECT_EQ(def->input_types[4], 0);
    // Outputs grow by the same rule: number 1 makes two of them, and the type 5 of output 0
    // survives the move.
    add_output(def, "r", 1, 1, 1);
    ASSERT_EQ(def->num_outputs, 2);
    EXPECT_EQ(def->output_types[0], 5);
    EXPECT_EQ(def->output_types[1], 0);
}

TEST(inputs_outputs, numbers_read_from_the_name) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    struct row {
        const char* name;
        int32_t io_num;
    };
    // The number is read after the first opening parenthesis: a(1)(5) gives 1, not 5. A name
    // without a parenthesis gives 0, and a missing closing one does no harm, so (12 gives 12.
    for (const row& r : {row{"value(3)", 3}, row{"plain", 0}, row{"a(1)(5)", 1}, row{"(12", 12}}) {
        int32_t i = add_input_by_name(def, r.name, 1, 1);
        ASSERT_GE(i, 0) << r.name;
        EXPECT_EQ(entry(def, i).io_num, r.io_num) << r.name;
    }
    // The highest number so far is 12, which makes 13 inputs. The two refused numbers below, one
    // negative and one too large, must not change that.
    EXPECT_EQ(def->num_inputs, 13);
    EXPECT_EQ(add_input_by_name(def, "bad(-1)", 1, 1), BAD_ARGUMENT);
    EXPECT_EQ(add_input(def, "huge", 70000, 1, 1), BAD_ARGUMENT);
    EXPECT_EQ(def->num_inputs, 13);
}

TEST(inputs_outputs, find_output_reuses_an_output_with_the_same_text) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    // Nothing matches yet, so find_output adds the output itself and reads number 1 from the text,
    // which gives the definition two outputs.
    int32_t first = find_output(def, "sum(1)", 2, 2);
    EXPECT_EQ(entry(def, first).type, ENTRY_OUTPUT);
    EXPECT_EQ(entry(def, first).io_num, 1);
    EXPECT_EQ(def->num_outputs, 2);
    EXPECT_EQ(find_output(def, "sum(1)", 2, 2), first);
    add_local(def, "other(0)", 1, 1);
    // Only entries of the output kind count as a match. The local with the same text is passed
    // over and a new output is made, so the body ends with three entries: sum(1), the local and
    // the second output.
    EXPECT_NE(find_output(def, "other(0)", 2, 2), find_local(def, "other(0)"));
    EXPECT_EQ(body(def)->num_workers, 3);
}

TEST(wires, fields_and_dirty_flag) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    body(def)->dirty = 0;
    // The arguments are source entry, its output, target entry and its input. The body has no
    // entries here, so the numbers are stored as given, without a check that they exist, and that
    // includes the input of -1.
    EXPECT_EQ(add_wire(def, 0, 1, 2, -1), 0);
    EXPECT_EQ(add_wire(def, 3, 0, 4, 1), 1);
    const wire& w = body(def)->wire_list[0];
    EXPECT_EQ(w.from, 0);
    EXPECT_EQ(w.output, 1);
    EXPECT_EQ(w.to, 2);
    EXPECT_EQ(w.input, -1);
    EXPECT_EQ(body(def)->num_wires, 2);
    EXPECT_EQ(body(def)->dirty, 1);
}

TEST(capacity, full_body_refuses_entries_and_changes_nothing) {
    program* prog = test_program();
    worker_def* callee = create_worker(prog, "C", 1, 1, 0);
    worker_def* def = custom_def(prog, "W");
    // generic_add_to_def does not look for an existing name, so each call with the same name takes
    // a new slot. add_local could not fill the body this way, since it would return entry 0 again
    // and again.
    for (int32_t i = 0; i < BODY_MAX_ENTRIES; ++i) ASSERT_EQ(generic_add_to_def(def, "e", 1, ENTRY_LOCAL, 1, 1, 1, 1), i);
    EXPECT_EQ(add_worker_call(def, callee, 1, 1), BODY_FULL);
    EXPECT_EQ(add_get_room(def, "r", 1, 1), BODY_FULL);
    EXPECT_EQ(add_set_room(def, "r", 1, 1), BODY_FULL);
    EXPECT_EQ(add_local(def, "new", 1, 1), BODY_FULL);
    EXPECT_EQ(add_local(def, "e", 1, 1), 0);  // an existing local is still found
    // Input 5 would raise the count to 6. Room must be checked before the count grows, or the
    // definition would have inputs with no entry behind them; the zero counts below depend on that
    // order.
    EXPECT_EQ(add_input(def, "in", 5, 1, 1), BODY_FULL);
    EXPECT_EQ(add_output_by_name(def, "out(2)", 1, 1), BODY_FULL);
    EXPECT_EQ(find_output(def, "out(2)", 1, 1), BODY_FULL);
    // The set must be refused before it marks the definition as writing a global, which is why
    // flags is still 0 at the end.
    EXPECT_EQ(add_global_set(def, "::v", 1, 1), BODY_FULL);
    EXPECT_EQ(body(def)->num_workers, BODY_MAX_ENTRIES);
    EXPECT_EQ(def->num_inputs, 0);
    EXPECT_EQ(def->num_outputs, 0);
    EXPECT_EQ(def->flags, 0);
}

TEST(capacity, full_wire_list_refuses_wires) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    // Equal wires are not merged, so the same wire can be added until the list is full.
    for (int32_t i = 0; i < BODY_MAX_WIRES; ++i) ASSERT_EQ(add_wire(def, 0, 0, 1, 0), i);
    EXPECT_EQ(add_wire(def, 0, 0, 1, 0), BODY_FULL);
    EXPECT_EQ(body(def)->num_wires, BODY_MAX_WIRES);
}

TEST(capacity, a_definition_without_body_takes_no_entries) {
    program* prog = test_program();
    // Type 0 gives a definition without a body. The adders must notice this before they touch the
    // list, and they answer as for a full body.
    worker_def* builtin = create_worker(prog, "B", 0, 0, 0);
    EXPECT_EQ(add_local(builtin, "x", 1, 1), BODY_FULL);
    EXPECT_EQ(add_input(builtin, "x", 0, 1, 1), BODY_FULL);
    EXPECT_EQ(add_wire(builtin, 0, 0, 0, 0), BODY_FULL);
    EXPECT_EQ(find_local(builtin, "x"), -1);
    EXPECT_EQ(builtin->num_inputs, 0);
}

TEST(concurrency, adders_on_one_body_from_several_threads_lose_nothing) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    constexpr int THREADS = 4;
    constexpr int EACH = 200;
    // Each thread writes only to its own inner vector, so the test needs no lock; the body is the
    // only thing the threads change together.
    std::vector<std::vector<int32_t>> entries(THREADS), wires(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < EACH; ++k) {
                std::string local = "x" + std::to_string(k % 50);  // the same 50 names from every thread
                entries[t].push_back(add_local(def, local.c_str(), 1, 1));
                wires[t].push_back(add_wire(def, t, 0, k, 0));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(body(def)->num_workers, 50);
    EXPECT_EQ(body(def)->num_wires, THREADS * EACH);
    std::set<int32_t> wire_indices;
    for (auto& list : wires) wire_indices.insert(list.begin(), list.end());
    // The 4 * 200 = 800 wires must have 800 different indices. Two threads that were given the
    // same slot would make the set smaller.
    EXPECT_EQ(wire_indices.size(), static_cast<size_t>(THREADS * EACH));
    // Every thread asks for the same names in the same order, so its list of indices must equal
    // that of the first thread, whichever thread added a name first.
    for (int t = 1; t < THREADS; ++t) EXPECT_EQ(entries[t], entries[0]);
}

using globals = load_hook;

TEST_F(globals, store_resolution) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    give_uses(def, {"Config", "Cache"});
    struct row {
        const char* name;
        bool is_set;
        int32_t store;
        int32_t io_num;
    };
    // The store is the index of the name before the first :: in uses, and io_num is where the
    // variable's name starts: Cache is 5 characters and :: is 2, so 7. Cache::a::b also gives 7,
    // because only the first :: splits the name. With nothing before the ::, a get has store -1
    // and a set has store 0.
    const row rows[] = {
        {"Cache::hits", false, 1, 7},
        {"Config::v", true, 0, 8},
        {"::v", false, -1, 2},
        {"::v", true, 0, 2},
        {"Cache::a::b", false, 1, 7},
    };
    for (const row& r : rows) {
        int32_t i = r.is_set ? add_global_set(def, r.name, 1, 1) : add_global_get(def, r.name, 1, 1);
        ASSERT_GE(i, 0) << r.name;
        const worker_entry& e = entry(def, i);
        EXPECT_EQ(e.type, r.is_set ? ENTRY_SET_GLOBAL : ENTRY_GET_GLOBAL) << r.name;
        EXPECT_EQ(e.num_inputs, r.is_set ? 1 : 0) << r.name;
        EXPECT_EQ(e.num_outputs, r.is_set ? 0 : 1) << r.name;
        EXPECT_EQ(e.value_index.store, r.store) << r.name;
        EXPECT_EQ(e.io_num, r.io_num) << r.name;
        EXPECT_STREQ(e.name, r.name);
    }
    EXPECT_EQ(def->flags & FLAG_WRITES_GLOBAL, FLAG_WRITES_GLOBAL);
}

TEST_F(globals, a_get_does_not_mark_the_definition_as_writing) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "W");
    add_global_get(def, "::v", 1, 1);
    EXPECT_EQ(def->flags, 0);
}

TEST_F(globals, undeclared_store_ends_the_load_with_status_minus_1) {
    program* prog = test_program();
    worker_def* def = custom_def(prog, "Reader");
    // Oth is only the beginning of Other, so a lookup that compared prefixes would wrongly accept
    // the reference.
    give_uses(def, {"Config", "Oth"});
    for (bool is_set : {false, true}) {
        // The capture starts before the add, since the message is printed before the exception
        // leaves it. The status starts at 0, so an add that returned normally would fail the check
        // for -1.
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            if (is_set) {
                add_global_set(def, "Other::v", 1, 1);
            } else {
                add_global_get(def, "Other::v", 1, 1);
            }
        } catch (const load_ended& e) {
            status = e.status;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Error: Worker Reader is not declared to use global store Other but references it.\n");
        EXPECT_EQ(status, -1);
    }
    // The store is resolved before anything is added, so neither the get nor the set leaves an
    // entry or a flag.
    EXPECT_EQ(body(def)->num_workers, 0);
    EXPECT_EQ(def->flags, 0);
}

TEST(load_error, without_a_hook_the_process_ends_with_the_status) {
    // In this style the child process runs the test program anew up to this statement, so it does
    // not depend on threads started earlier in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exit status keeps only its low 8 bits, so -2 arrives as 256 - 2 = 254.
    EXPECT_EXIT(
        {
            printf("pending");
            end_load(-2);
        },
        testing::ExitedWithCode(254), "");
}

}  // namespace
