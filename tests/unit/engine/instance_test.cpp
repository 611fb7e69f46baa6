// Instances and the delivery of values, run on the test's own thread so that every order is known.
#include <gtest/gtest.h>

#include "engine/body_layout.h"
#include "engine/instance.h"
#include "engine_test_support.h"

#include <functional>

namespace {

struct finish_probe {
    int calls = 0;
    std::function<void(instance*)> look;  // runs while the ending instance is still there
};

void probe_callback(instance*, int32_t, instance* child, void* data) {
    auto* probe = static_cast<finish_probe*>(data);
    probe->calls++;
    if (probe->look) probe->look(child);
}

// Whether the test runs under the one-thread policy (plain counts and stores, the one queue) or with the records
// shared: the delivery has a form of its own for each, and every test here runs under both.
bool run_alone = false;

// The queues of the test's run on this thread, under the policy it chose.
void prepare_queues() {
    if (run_alone) {
        prepare_engine_queues_alone();
    } else {
        prepare_engine_queues(1);
    }
}

class under_both_policies : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { run_alone = GetParam(); }
    void TearDown() override {
        run_alone = false;
        prepare_engine_queues(1);
    }
};

std::string policy_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "alone" : "shared"; }

class delivery : public under_both_policies {};
class dead_entries : public under_both_policies {};
class instances : public under_both_policies {};
INSTANTIATE_TEST_SUITE_P(policies, delivery, ::testing::Bool(), policy_name);
INSTANTIATE_TEST_SUITE_P(policies, dead_entries, ::testing::Bool(), policy_name);
INSTANTIATE_TEST_SUITE_P(policies, instances, ::testing::Bool(), policy_name);

// Runs def as a top-level instance to its end on this thread.
void run_here(worker_def* def, finish_probe& probe) {
    prepare_queues();
    ASSERT_NE(init_custom_worker(-1, nullptr, def, probe_callback, &probe, nullptr), nullptr);
    drain_ready_calls();
}

TEST_P(delivery, the_first_value_to_reach_an_input_wins_and_the_later_one_is_dropped) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    datum* late = whole(w.prog, 2);
    int32_t first = add_value(main_def, whole(w.prog, 1));
    int32_t second = add_value(main_def, add_ref(late));
    int32_t record = call(main_def, w.record);
    add_wire(main_def, first, 0, record, 0);
    add_wire(main_def, second, 0, record, 0);
    finish_probe probe;
    probe.look = [&](instance* child) {
        // the run consumed the slot: it still counts as filled, but holds no reference
        EXPECT_EQ(call_state_at(child, record)[0], CONSUMED_SLOT);
    };
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{1});
    EXPECT_EQ(late->ref_count.load(), 2);  // ours and the constant's: the dropped copy was released
    release_ref(late);
}

TEST_P(delivery, an_empty_output_does_not_fire) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t zero = add_value(main_def, whole(w.prog, 0));
    int32_t step = call(main_def, w.step);
    int32_t on_more = call(main_def, w.record);
    int32_t on_zero = call(main_def, w.record);
    add_wire(main_def, zero, 0, step, 0);
    add_wire(main_def, step, 0, on_more, 0);
    add_wire(main_def, step, 1, on_zero, 0);
    finish_probe probe;
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{0});  // only output 1 fired
}

TEST_P(delivery, values_waiting_in_entries_that_never_became_ready_are_released_at_the_end) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    datum* held = whole(w.prog, 9);
    int32_t value = add_value(main_def, add_ref(held));
    int32_t plus = call(main_def, w.plus_whole);
    add_wire(main_def, value, 0, plus, 0);  // input 1 has no wire: plus waits to the end
    finish_probe probe;
    probe.look = [&](instance* child) { EXPECT_EQ(call_state_at(child, plus)[0], held); };
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(held->ref_count.load(), 2);
    release_ref(held);
}

// An output entry keeps the first value that reaches it, in its input slot, and drops a later one at once.
TEST_P(delivery, an_output_entry_keeps_the_first_value_and_drops_a_later_one) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 1);
    datum* late = whole(w.prog, 2000);
    int32_t first = add_value(main_def, whole(w.prog, 1000));
    int32_t second = add_value(main_def, add_ref(late));
    int32_t out = add_output(main_def, "r", 0, 0, 0);
    add_wire(main_def, first, 0, out, 0);
    add_wire(main_def, second, 0, out, 0);
    finish_probe probe;
    probe.look = [&](instance* child) {
        datum* kept = *call_state_value(child, out);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->c.integers.num_a, 1000);
        EXPECT_EQ(late->ref_count.load(), 2);  // ours and the constant's: the later value was let go
    };
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(late->ref_count.load(), 2);
    release_ref(late);
}

// A control input only has to arrive: the entry waiting for its other inputs keeps none of the control value.
TEST_P(delivery, a_waiting_entry_keeps_no_reference_to_the_value_of_its_control_input) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    datum* signal = whole(w.prog, 4);
    int32_t given = add_value(main_def, add_ref(signal));
    int32_t value = add_value(main_def, whole(w.prog, 9));
    int32_t plus = call(main_def, w.plus_whole);
    entry_of(main_def, plus).null_input = 1;
    add_wire(main_def, given, 0, plus, -1);
    add_wire(main_def, value, 0, plus, 0);  // input 1 has no wire: plus waits to the end
    finish_probe probe;
    probe.look = [&](instance*) { EXPECT_EQ(signal->ref_count.load(), 2); };  // ours and the constant's
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(signal->ref_count.load(), 2);
    release_ref(signal);
}

// Two values reach a control input before the other input comes: the second finds it there and counts for nothing,
// so the Record runs once, when its input comes.
TEST_P(delivery, a_control_input_that_arrives_twice_counts_once) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t first = add_value(main_def, whole(w.prog, 1));
    int32_t second = add_value(main_def, whole(w.prog, 2));
    int32_t value = add_value(main_def, whole(w.prog, 7));
    int32_t record = call(main_def, w.record);
    entry_of(main_def, record).null_input = 1;
    add_wire(main_def, first, 0, record, -1);
    add_wire(main_def, second, 0, record, -1);
    add_wire(main_def, value, 0, record, 0);
    finish_probe probe;
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{7});
}

// Runs def, a worker of one input, as a top-level instance on this thread, with input 0 given.
void run_here_with(worker_def* def, datum* input, finish_probe& probe) {
    prepare_queues();
    datum* params[1] = {input};
    ASSERT_NE(init_custom_worker(-1, nullptr, def, probe_callback, &probe, params), nullptr);
    drain_ready_calls();
}

// The entries of a branch added to a body: r <- +[9 or x, x in the branch]; Step[0] fires only its output 1, into a
// Record, so the input entry in the branch, which waits for output 0, and the + below it can never run.
struct branch_entries {
    int32_t step, in_branch, in_plain, later, plus, out;
};

// With plain_through_local, the + takes x from a second input entry through a local (so it gets that value only
// after Step ran) instead of a constant 9.
branch_entries add_branch(test_world& w, worker_def* def, bool plain_through_local) {
    branch_entries b{};
    int32_t zero = add_value(def, whole(w.prog, 0));
    b.step = call(def, w.step);
    b.in_branch = add_input(def, "x", 0, 0, 0);
    int32_t nine = -1;
    b.in_plain = b.later = -1;
    if (plain_through_local) {
        b.in_plain = add_input(def, "x", 0, 0, 0);
        b.later = add_local(def, "later", 0, 0);
    } else {
        nine = add_value(def, whole(w.prog, 9));
    }
    b.plus = call(def, w.plus_whole);
    b.out = add_output(def, "r", 0, 0, 0);
    int32_t on_zero = call(def, w.record);
    add_wire(def, zero, 0, b.step, 0);
    add_wire(def, b.step, 0, b.in_branch, -1);
    entry_of(def, b.in_branch).null_input = 1;
    if (plain_through_local) {
        add_wire(def, b.in_plain, 0, b.later, 0);
        add_wire(def, b.later, 0, b.plus, 0);
    } else {
        add_wire(def, nine, 0, b.plus, 0);
    }
    add_wire(def, b.in_branch, 0, b.plus, 1);
    add_wire(def, b.plus, 0, b.out, 0);
    add_wire(def, b.step, 1, on_zero, 0);
    return b;
}

// When Step leaves output 0 empty, the + in the branch can never run: it lets go of what reached it before the
// instance ends. With x coming through a local, its value reaches the + only after the + was found dead, while its
// slot was still empty: that slot must be left marked (a value may still reach it), and the late value dropped rather
// than kept until the end. The slot that only the dead input entry feeds stays empty.
TEST_P(dead_entries, an_output_that_stays_empty_releases_what_waits_for_it_before_the_end) {
    struct row {
        const char* name;
        bool plain_through_local;
    };
    const row rows[] = {{"a constant that reached the + first", false}, {"a value that reaches it later", true}};
    for (const row& r : rows) {
        test_world w = make_world();
        worker_def* branch = custom(w, "Branch", 1, 1);
        int32_t plus = add_branch(w, branch, r.plain_through_local).plus;
        datum* held = whole(w.prog, 5);
        finish_probe probe;
        probe.look = [&](instance* child) {
            EXPECT_EQ(held->ref_count.load(), 1) << r.name;  // only ours: the input entries let it go
            EXPECT_EQ(call_state_at(child, plus)[0], CONSUMED_SLOT) << r.name;
            EXPECT_EQ(call_state_at(child, plus)[1], nullptr) << r.name;
        };
        run_here_with(branch, add_ref(held), probe);
        EXPECT_EQ(probe.calls, 1) << r.name;
        EXPECT_EQ(take_recorded(), std::vector<int32_t>{0}) << r.name;
        EXPECT_EQ(held->ref_count.load(), 1) << r.name;
        release_ref(held);
    }
}

// An input that is not given leaves the one output of its input entry empty: the + it feeds can never run, and
// lets go of the other input's value, which reached it first, before the instance ends.
TEST_P(dead_entries, an_input_not_given_releases_what_its_consumer_holds) {
    test_world w = make_world();
    worker_def* pair = custom(w, "Pair", 2, 1);
    int32_t a = add_input(pair, "a", 0, 0, 0);
    int32_t b = add_input(pair, "b", 1, 0, 0);
    int32_t plus = call(pair, w.plus_whole);
    int32_t out = add_output(pair, "r", 0, 0, 0);
    add_wire(pair, a, 0, plus, 0);
    add_wire(pair, b, 0, plus, 1);
    add_wire(pair, plus, 0, out, 0);
    datum* held = whole(w.prog, 5);
    finish_probe probe;
    probe.look = [&](instance* child) {
        EXPECT_EQ(held->ref_count.load(), 1);  // only ours
        EXPECT_EQ(call_state_at(child, plus)[0], CONSUMED_SLOT);
        EXPECT_EQ(*call_state_value(child, out), nullptr);
    };
    prepare_queues();
    datum* params[2] = {add_ref(held), nullptr};
    ASSERT_NE(init_custom_worker(-1, nullptr, pair, probe_callback, &probe, params), nullptr);
    drain_ready_calls();
    EXPECT_EQ(probe.calls, 1);
    release_ref(held);
}

// The end of an instance looks at no slot but its outputs only when every other slot is known to be empty by then:
// each entry that waits for two fills or more runs once on values that each come once, or is let go of by a kill set.
TEST_P(dead_entries, an_end_skips_the_look_at_the_slots_only_where_nothing_can_be_left_in_them) {
    struct row {
        const char* name;
        std::function<void(test_world&, worker_def*)> build;  // into a body of one input and one output
        bool drained;
    };
    const row rows[] = {
        {"a branch whose + takes a constant and an input let go of when the branch is not taken",
         [](test_world& w, worker_def* def) { add_branch(w, def, false); }, true},
        {"the same with the + fed through a local",
         [](test_world& w, worker_def* def) { add_branch(w, def, true); }, true},
        {"a + whose second input has no wire",
         [](test_world& w, worker_def* def) {
             int32_t x = add_input(def, "x", 0, 0, 0);
             int32_t plus = call(def, w.plus_whole);
             add_wire(def, x, 0, plus, 0);
             add_wire(def, plus, 0, add_output(def, "r", 0, 0, 0), 0);
         },
         false},
        {"a + of which one slot has two wires",
         [](test_world& w, worker_def* def) {
             int32_t x = add_input(def, "x", 0, 0, 0);
             int32_t seven = add_value(def, whole(w.prog, 7));
             int32_t plus = call(def, w.plus_whole);
             add_wire(def, x, 0, plus, 0);
             add_wire(def, seven, 0, plus, 1);
             add_wire(def, x, 0, plus, 1);
         },
         false},
        {"a + fed by a Step that may run twice",
         [](test_world& w, worker_def* def) {
             int32_t x = add_input(def, "x", 0, 0, 0);
             int32_t again = add_local(def, "again", 0, 0);
             int32_t step = call(def, w.step);
             int32_t plus = call(def, w.plus_whole);
             add_wire(def, x, 0, step, 0);
             add_wire(def, x, 0, again, 0);
             add_wire(def, again, 0, step, 0);
             add_wire(def, step, 0, plus, 0);
             add_wire(def, add_value(def, whole(w.prog, 1)), 0, plus, 1);
         },
         false},
        {"a + fed by an empty constant, which no kill set follows",
         [](test_world& w, worker_def* def) {
             int32_t plus = call(def, w.plus_whole);
             add_wire(def, add_input(def, "x", 0, 0, 0), 0, plus, 0);
             add_wire(def, add_value(def, nullptr), 0, plus, 1);
         },
         false},
    };
    for (const row& r : rows) {
        test_world w = make_world();
        worker_def* def = custom(w, "Body", 1, 1);
        r.build(w, def);
        EXPECT_EQ(current_layout(def->implementation.body)->drained_at_end, r.drained) << r.name;
    }
}

// An entry of a block whose input can only come from inside the block has its control input implied by it, and the
// layout leaves that control out; one whose inputs may all come from outside the block keeps it, or it would run on
// the branch not taken.
TEST(layouts, a_block_entry_loses_its_control_input_only_where_one_of_its_inputs_comes_from_inside_the_block) {
    test_world w = make_world();
    worker_def* def = custom(w, "Body", 1, 1);
    int32_t x = add_input(def, "x", 0, 0, 0);
    int32_t outside = add_local(def, "outside", 0, 0);
    add_wire(def, x, 0, outside, 0);
    int32_t step = call(def, w.step);
    add_wire(def, x, 0, step, 0);
    auto in_block = [&](int32_t e) {
        add_wire(def, step, 1, e, -1);
        entry_of(def, e).null_input = 1;
        return e;
    };
    auto fed = [&](int32_t e, int32_t first, int32_t second) {
        add_wire(def, first, 0, e, 0);
        add_wire(def, second, 0, e, 1);
        return e;
    };
    int32_t constant = in_block(add_value(def, whole(w.prog, 1)));
    int32_t of_outside = fed(in_block(call(def, w.plus_whole)), x, x);
    int32_t through_local = fed(in_block(call(def, w.minus_whole)), outside, x);
    int32_t of_block = fed(in_block(call(def, w.plus_whole)), constant, of_outside);
    int32_t of_either = fed(in_block(call(def, w.plus_whole)), constant, x);
    add_wire(def, outside, 0, of_either, 0);
    add_wire(def, of_block, 0, add_output(def, "out", 0, 0, 0), 0);

    const body_layout* layout = current_layout(def->implementation.body);
    struct row {
        const char* name;
        int32_t entry;
        bool keeps_control;
    };
    const row rows[] = {
        {"a constant of the block", constant, true},
        {"a + of two values from outside", of_outside, true},
        {"a - of a local outside and an input", through_local, true},
        {"a + of the block's own values", of_block, false},
        {"a + whose first slot the block or a local outside may fill", of_either, true},
    };
    for (const row& r : rows) {
        const entry_layout& el = layout->entries[static_cast<size_t>(r.entry)];
        EXPECT_EQ(el.control_in_count, r.keeps_control) << r.name;
        EXPECT_EQ(el.need, el.num_inputs + (r.keeps_control ? 1 : 0)) << r.name;
    }
}

// A called worker's end gives its outputs to the caller and lets go of whatever its entries still hold: a + that
// waits for an input with no wire, a branch let go of by its kill set, or nothing.
TEST_P(dead_entries, a_called_worker_leaves_no_value_behind_whatever_its_slots_hold_at_the_end) {
    struct row {
        const char* name;
        bool waits_for_good;  // else the body is the branch, which Step does not take
    };
    const row rows[] = {{"a + waiting for good", true}, {"a branch not taken", false}};
    for (const row& r : rows) {
        test_world w = make_world();
        worker_def* body = custom(w, "Body", 1, 1);
        if (r.waits_for_good) {
            int32_t x = add_input(body, "x", 0, 0, 0);
            int32_t plus = call(body, w.plus_whole);
            add_wire(body, x, 0, plus, 0);
            add_wire(body, x, 0, add_output(body, "r", 0, 0, 0), 0);
        } else {
            add_branch(w, body, true);
        }
        worker_def* main_def = custom(w, "Main", 0, 0);
        datum* given = whole(w.prog, 5);
        int32_t c = call(main_def, body);
        add_wire(main_def, add_value(main_def, add_ref(given)), 0, c, 0);
        add_wire(main_def, c, 0, call(main_def, w.record), 0);
        finish_probe probe;
        run_here(main_def, probe);
        EXPECT_EQ(probe.calls, 1) << r.name;
        EXPECT_EQ(take_recorded(), std::vector<int32_t>{r.waits_for_good ? 5 : 0}) << r.name;  // Step[0] records its 0
        EXPECT_EQ(given->ref_count.load(), 2) << r.name;  // ours and the constant's
        release_ref(given);
    }
}

// Whether the wire from entry `from` into input `input` of entry `to` fills its slot by a plain store on several
// threads: only a wire that nothing else can race with for the empty slot may.
bool fills_by_store(worker_def* def, int32_t from, int32_t to, int32_t input) {
    const body_layout* layout = current_layout(def->implementation.body);
    const entry_layout& el = layout->entries[static_cast<size_t>(from)];
    for (int32_t i = el.first_wire; i < el.end_wire; ++i) {
        const layout_wire& w = layout->wires[static_cast<size_t>(i)];
        if (w.to == to && w.input == input) return w.only_filler;
    }
    ADD_FAILURE() << "no wire from " << from << " to " << to << ":" << input;
    return false;
}

TEST_P(delivery, only_a_slot_that_one_run_at_most_once_fills_and_no_dead_entry_marks_is_filled_by_a_store) {
    test_world w = make_world();
    worker_def* def = custom(w, "Fills", 1, 1);
    int32_t seven = add_value(def, whole(w.prog, 7));
    int32_t eight = add_value(def, whole(w.prog, 8));
    int32_t sole = call(def, w.record);
    int32_t shared = call(def, w.record);
    add_wire(def, seven, 0, sole, 0);
    add_wire(def, seven, 0, shared, 0);
    add_wire(def, eight, 0, shared, 0);
    // a Step that the local refills runs again: its consumer's slot may be filled twice
    int32_t zero = add_value(def, whole(w.prog, 0));
    int32_t five = add_value(def, whole(w.prog, 5));
    int32_t again = add_local(def, "again", 0, 0);
    int32_t step = call(def, w.step);
    int32_t after_step = call(def, w.record);
    add_wire(def, zero, 0, step, 0);
    add_wire(def, five, 0, again, 0);
    add_wire(def, again, 0, step, 0);
    add_wire(def, step, 1, after_step, 0);
    add_wire(def, step, 0, after_step, -1);
    entry_of(def, after_step).null_input = 1;
    // a + that dies when the branch's Step leaves output 0 empty (its slot from the local is marked then, as x may
    // still come) or when the plain input is not given (its slot from the input in the branch is marked then)
    branch_entries b = add_branch(w, def, true);
    struct row {
        const char* name;
        int32_t from, to, input;
        bool by_store;
    };
    const row rows[] = {
        {"a constant into a slot of its own", seven, sole, 0, true},
        {"two wires into one slot", seven, shared, 0, false},
        {"the other of the two", eight, shared, 0, false},
        {"from a Step that may run twice", step, after_step, 0, false},
        {"into a control input, from a Step that may run twice", step, after_step, -1, false},
        {"into a control input, from a Step that runs once", b.step, b.in_branch, -1, true},
        {"into a slot a dead entry marks", b.later, b.plus, 0, false},
        {"into the other slot, marked when the plain input is not given", b.in_branch, b.plus, 1, false},
        {"into an entry that dies with its one producer, whose slot nothing marks", b.plus, b.out, 0, true},
    };
    for (const row& r : rows) EXPECT_EQ(fills_by_store(def, r.from, r.to, r.input), r.by_store) << r.name;
}

// An empty output releases nothing that may still run: a Step fed twice may run again and fire the output it left
// empty, and a slot with a second producer may still be filled.
TEST_P(dead_entries, entries_that_may_still_run_keep_their_values) {
    struct row {
        const char* name;
        bool step_fed_twice;  // else the Record waiting for Step's output 0 is also fed by a constant 7
        std::vector<int32_t> recorded;
    };
    const row rows[] = {{"a call fed twice runs again", true, {13}}, {"a second producer", false, {7}}};
    for (const row& r : rows) {
        test_world w = make_world();
        worker_def* main_def = custom(w, "Main", 0, 0);
        int32_t nine = add_value(main_def, whole(w.prog, 9));
        int32_t zero = add_value(main_def, whole(w.prog, 0));
        int32_t step = call(main_def, w.step);
        add_wire(main_def, zero, 0, step, 0);
        if (r.step_fed_twice) {
            // Step(0) fires output 1 only and reopens its input; the 5, one entry later, then fills it again and
            // Step(5) fires output 0 with 4
            int32_t five = add_value(main_def, whole(w.prog, 5));
            int32_t later = add_local(main_def, "later", 0, 0);
            add_wire(main_def, five, 0, later, 0);
            add_wire(main_def, later, 0, step, 0);
            int32_t plus = call(main_def, w.plus_whole);
            int32_t record = call(main_def, w.record);
            add_wire(main_def, nine, 0, plus, 0);
            add_wire(main_def, step, 0, plus, 1);
            add_wire(main_def, plus, 0, record, 0);
        } else {
            int32_t record = call(main_def, w.record);
            int32_t seven = add_value(main_def, whole(w.prog, 7));
            add_wire(main_def, step, 0, record, 0);
            add_wire(main_def, seven, 0, record, 0);
        }
        finish_probe probe;
        run_here(main_def, probe);
        EXPECT_EQ(take_recorded(), r.recorded) << r.name;
    }
}

// An entry of two outputs whose wires interleave: Step's output 0 goes to both inputs of a + and to a Record, its
// output 1 to the same + (right after output 0's first wire) and to another Record. Whichever output fires, its
// consumers get its value, in the order of the wires; the + runs when output 0 fills both its inputs.
TEST_P(delivery, the_wires_of_the_one_output_that_fired_reach_their_consumers_in_wire_order) {
    struct row {
        int32_t n;
        std::vector<int32_t> recorded;
    };
    const row rows[] = {{3, {2, 4}}, {0, {0}}};
    for (const row& r : rows) {
        test_world w = make_world();
        worker_def* main_def = custom(w, "Main", 0, 0);
        int32_t n = add_value(main_def, whole(w.prog, r.n));
        int32_t step = call(main_def, w.step);
        int32_t plus = call(main_def, w.plus_whole);
        int32_t record_sum = call(main_def, w.record);
        int32_t record_step = call(main_def, w.record);
        int32_t record_zero = call(main_def, w.record);
        add_wire(main_def, n, 0, step, 0);
        add_wire(main_def, step, 0, plus, 0);
        add_wire(main_def, step, 1, plus, 1);
        add_wire(main_def, step, 0, record_step, 0);
        add_wire(main_def, step, 1, record_zero, 0);
        add_wire(main_def, step, 0, plus, 1);
        add_wire(main_def, plus, 0, record_sum, 0);
        finish_probe probe;
        run_here(main_def, probe);
        EXPECT_EQ(take_recorded(), r.recorded) << "n = " << r.n;
    }
}

TEST_P(delivery, a_called_worker_gives_the_first_output_entry_that_holds_a_value) {
    test_world w = make_world();
    // Pick: output 0 from two output entries; the later one in entry order gets a value first
    worker_def* pick = custom(w, "Pick", 0, 1);
    int32_t early_out = add_output(pick, "r", 0, 0, 0);
    int32_t late_out = add_output(pick, "r", 0, 0, 0);
    int32_t a = add_value(pick, whole(w.prog, 10));
    int32_t b = add_value(pick, whole(w.prog, 20));
    add_wire(pick, b, 0, late_out, 0);
    add_wire(pick, a, 0, early_out, 0);
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t p = call(main_def, pick);
    int32_t record = call(main_def, w.record);
    add_wire(main_def, p, 0, record, 0);
    finish_probe probe;
    run_here(main_def, probe);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{10});
}

// A called worker whose input and output entries pass input numbers to output numbers: an input taken by several
// entries or by none, entries out of order, several output entries for one output, an output without one.
struct io_shape {
    const char* name;
    int32_t inputs;
    int32_t outputs;
    std::vector<std::pair<int32_t, int32_t>> passes;  // (input, output): an input entry wired to an output entry
    std::vector<int32_t> recorded;                    // what Main records of outputs 0, 1, ... in turn
};

TEST_P(instances, inputs_reach_their_entries_and_outputs_their_caller_whatever_the_entries_shape) {
    const std::vector<io_shape> shapes = {
        {"each once, in order", 2, 2, {{0, 0}, {1, 1}}, {100, 101}},
        {"one input to two outputs, out of order", 1, 2, {{0, 1}, {0, 0}}, {100, 100}},
        {"an input no entry takes", 2, 1, {{1, 0}}, {101}},
        {"two output entries for one output", 2, 1, {{1, 0}, {0, 0}}, {101}},
        {"an output without an entry", 1, 2, {{0, 1}}, {100}},
        {"three inputs, the middle one unused", 3, 2, {{2, 1}, {0, 0}}, {100, 102}},
    };
    for (const io_shape& shape : shapes) {
        test_world w = make_world();
        worker_def* pass = custom(w, "Pass", shape.inputs, shape.outputs);
        for (auto [input, output] : shape.passes) {
            int32_t in = add_input(pass, "x", input, 0, 0);
            int32_t out = add_output(pass, "r", output, 0, 0);
            add_wire(pass, in, 0, out, 0);
        }
        worker_def* main_def = custom(w, "Main", 0, 0);
        int32_t p = call(main_def, pass);
        std::vector<datum*> given;
        for (int32_t i = 0; i < shape.inputs; ++i) {
            given.push_back(whole(w.prog, 100 + i));
            add_wire(main_def, add_value(main_def, add_ref(given.back())), 0, p, i);
        }
        for (int32_t o = 0; o < shape.outputs; ++o) add_wire(main_def, p, o, call(main_def, w.record), 0);
        finish_probe probe;
        run_here(main_def, probe);
        EXPECT_EQ(probe.calls, 1) << shape.name;
        EXPECT_EQ(take_recorded(), shape.recorded) << shape.name;
        // ours and the constant's: every copy handed out, taken or left unused was released
        for (datum* d : given) EXPECT_EQ(d->ref_count.load(), 2) << shape.name;
        for (datum* d : given) release_ref(d);
    }
}

// The call's entry has more outputs than the worker it calls gives (its body changed since): the missing one is empty,
// and what waits for it gets nothing.
TEST_P(delivery, a_call_that_gives_fewer_outputs_than_its_entry_has_leaves_the_others_empty) {
    test_world w = make_world();
    worker_def* one = custom(w, "One", 0, 1);
    int32_t out = add_output(one, "r", 0, 0, 0);
    add_wire(one, add_value(one, whole(w.prog, 10)), 0, out, 0);
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t c = call(main_def, one);
    entry_of(main_def, c).num_outputs = 2;
    int32_t first = call(main_def, w.record);
    int32_t second = call(main_def, w.record);
    add_wire(main_def, c, 1, second, 0);
    add_wire(main_def, c, 0, first, 0);
    finish_probe probe;
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{10});
}

TEST_P(instances, one_with_no_entry_ready_ends_at_once_with_empty_outputs) {
    test_world w = make_world();
    worker_def* idle = custom(w, "Idle", 0, 1);
    int32_t out = add_output(idle, "r", 0, 0, 0);
    int32_t local = add_local(idle, "x", 0, 0);
    add_wire(idle, local, 0, out, 0);
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t i = call(main_def, idle);
    int32_t record = call(main_def, w.record);
    add_wire(main_def, i, 0, record, 0);
    finish_probe probe;
    run_here(main_def, probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(take_recorded().empty());
}

// Record Negated (1 in, 0 out): notes minus input 0's integer.
int32_t test_record_negated(datum** params, exec_context*) {
    {
        std::lock_guard guard(recorded_mutex());
        recorded().push_back(-params[0]->c.integers.num_a);
    }
    release_ref(params[0]);
    params[0] = nullptr;
    return 0;
}

TEST_P(instances, a_body_changed_while_an_instance_runs_changes_only_the_instances_made_after) {
    test_world w = make_world();
    worker_def* negated = test_builtin(w.prog, "Record Negated", 1, 0, test_record_negated);
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t one = add_value(main_def, whole(w.prog, 1));
    int32_t record = call(main_def, w.record);
    add_wire(main_def, one, 0, record, 0);
    finish_probe probe;
    prepare_queues();
    ASSERT_NE(init_custom_worker(-1, nullptr, main_def, probe_callback, &probe, nullptr), nullptr);
    // the instance has only queued its constant: its call now names another worker, and a second call takes the
    // constant's value too
    entry_of(main_def, record).value_index.callee = negated;
    int32_t added = call(main_def, w.record);
    add_wire(main_def, one, 0, added, 0);
    drain_ready_calls();
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{1});
    run_here(main_def, probe);
    EXPECT_EQ(take_recorded(), (std::vector<int32_t>{-1, 1}));
    EXPECT_EQ(probe.calls, 2);
}

TEST_P(instances, forty_entries_ready_at_creation_are_all_queued_in_entry_order) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    for (int32_t i = 0; i < 40; ++i) {
        int32_t v = add_value(main_def, whole(w.prog, i));
        int32_t record = call(main_def, w.record);
        add_wire(main_def, v, 0, record, 0);
    }
    finish_probe probe;
    prepare_queues();
    instance* inst = init_custom_worker(-1, nullptr, main_def, probe_callback, &probe, nullptr);
    EXPECT_EQ(inst->in_progress.load(), 40);
    drain_ready_calls();
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 40; ++i) expected.push_back(i);
    EXPECT_EQ(take_recorded(), expected);
    EXPECT_EQ(probe.calls, 1);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t DEEP_CALLS = 100000;
#else
constexpr int32_t DEEP_CALLS = 1000000;
#endif

TEST_P(instances, a_chain_of_a_million_calls_ends_without_unwinding_on_the_stack) {
    // Down(n): Step n; n - 1 goes to Down again; nothing comes back, or an output that stays empty (the innermost
    // call has no value for it), so the chain ends from the innermost call, each end ending its caller's last call
    for (int32_t outputs : {0, 1}) {
        test_world w = make_world();
        worker_def* down = custom(w, "Down", 1, outputs);
        int32_t in = add_input(down, "n", 0, 0, 0);
        int32_t step = call(down, w.step);
        int32_t again = call(down, down);
        add_wire(down, in, 0, step, 0);
        add_wire(down, step, 0, again, 0);
        if (outputs == 1) add_wire(down, again, 0, add_output(down, "r", 0, 0, 0), 0);
        worker_def* main_def = custom(w, "Main", 0, 0);
        int32_t n = add_value(main_def, whole(w.prog, DEEP_CALLS));
        int32_t d = call(main_def, down);
        add_wire(main_def, n, 0, d, 0);
        if (outputs == 1) add_wire(main_def, d, 0, call(main_def, w.record), 0);
        finish_probe probe;
        run_here(main_def, probe);
        EXPECT_EQ(probe.calls, 1) << outputs << " outputs";
        EXPECT_TRUE(take_recorded().empty()) << outputs << " outputs";
    }
}

TEST_P(instances, call_states_are_sized_by_what_their_entry_can_run) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t record = call(main_def, w.record);
    int32_t plus = call(main_def, w.plus);
    int32_t v = add_value(main_def, whole(w.prog, 1));
    add_wire(main_def, v, 0, record, 0);
    prepare_engine_queues(1);
    finish_probe probe;
    probe.look = [&](instance* child) {
        EXPECT_EQ(call_state_slots(child, record), 1);
        EXPECT_EQ(call_state_slots(child, plus), 2);
        EXPECT_EQ(call_state_slots(child, v), 0);
    };
    init_custom_worker(-1, nullptr, main_def, probe_callback, &probe, nullptr);
    drain_ready_calls();
    EXPECT_EQ(probe.calls, 1);
}

}  // namespace
