// Whole runs of the engine on 1, 2, 4 and 8 threads, and how the engine starts and stops.
#include <gtest/gtest.h>

#include "engine/instance.h"
#include "engine/side_threads.h"
#include "model/freeing.h"
#include "platform/test_hooks.h"
#include "runtime/pool_test_hooks.h"
#include "engine_test_support.h"
#include "runtime/thread_policy.h"
#include "values/string.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

TEST(thread_counts, the_default_is_four_and_the_caller_is_one_of_them) {
    struct row {
        int32_t asked;
        int32_t created;
        int32_t in_all;
    };
    const row rows[] = {{-1, 3, 4}, {0, 3, 4}, {1, 0, 1}, {6, 5, 6}};
    for (const row& r : rows) {
        EXPECT_EQ(threads_to_create(r.asked, 1), r.created) << r.asked;
        test_world w = make_world();
        worker_def* main_def = custom(w, "Main", 0, 0);
        add_value(main_def, whole(w.prog, 1));
        std::string out = run_main(w.prog, r.asked);
        EXPECT_EQ(count_lines(out, "thread end"), r.in_all) << r.asked;
        EXPECT_EQ(out.rfind("init_sync_primitives\nmake_lookup_arrays()\n", 0), 0u) << out;
    }
}

// Every started thread starts some of those after it: a start that fails costs that one thread, and the one that
// asked for it starts the rest itself.
TEST(thread_counts, a_thread_that_cannot_start_costs_one_thread_not_the_ones_it_would_have_started) {
    struct row {
        int32_t failed_starts;
        int32_t in_all;
    };
    const row rows[] = {{1, 7}, {2, 6}};
    for (const row& r : rows) {
        test_world w = make_world();
        worker_def* main_def = custom(w, "Main", 0, 0);
        add_value(main_def, whole(w.prog, 1));
        platform_fail_calls(platform_call::THREAD_START, r.failed_starts);
        std::string out = run_main(w.prog, 8);
        platform_fail_calls(platform_call::THREAD_START, 0);
        EXPECT_EQ(count_lines(out, "thread end"), r.in_all) << r.failed_starts;
    }
}

// Main: 0 + 1 + 1 + ... (n times) into Record.
void build_plus_chain(test_world& w, int32_t n) {
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t previous = add_value(main_def, whole(w.prog, 0));
    for (int32_t i = 0; i < n; ++i) {
        int32_t plus = call(main_def, w.plus);
        int32_t one = add_value(main_def, whole(w.prog, 1));
        add_wire(main_def, previous, 0, plus, 0);
        add_wire(main_def, one, 0, plus, 1);
        previous = plus;
    }
    int32_t record = call(main_def, w.record);
    add_wire(main_def, previous, 0, record, 0);
}

TEST_P(EngineThreads, a_chain_of_plus_calls_adds_up) {
    test_world w = make_world();
    build_plus_chain(w, 400);
    run_main(w.prog, GetParam());
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{400});
}

// Main: 1 doubled n times, each + taking the previous value on both inputs and on its control input as well, so
// one delivery fills all three of a consumer's slots.
TEST_P(EngineThreads, one_value_fills_every_slot_of_its_consumer) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t previous = add_value(main_def, whole(w.prog, 1));
    for (int32_t i = 0; i < 20; ++i) {
        int32_t plus = call(main_def, w.plus);
        add_wire(main_def, previous, 0, plus, 0);
        add_wire(main_def, previous, 0, plus, -1);
        main_def->implementation.body->worker_list[plus].null_input = 1;  // as the parser marks a control wire
        add_wire(main_def, previous, 0, plus, 1);
        previous = plus;
    }
    int32_t record = call(main_def, w.record);
    add_wire(main_def, previous, 0, record, 0);
    run_main(w.prog, GetParam());
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{1 << 20});
}

// Probe(x): its input entry has a control input fed by two constants, so it runs twice, maybe on two threads at
// once; only one of the runs may hand the value on. Main calls Probe 300 times.
TEST_P(EngineThreads, an_input_entry_run_twice_hands_its_value_on_once) {
    test_world w = make_world();
    worker_def* probe = custom(w, "Probe", 1, 0);
    int32_t in = add_input(probe, "x", 0, 0, 0);
    probe->implementation.body->worker_list[in].null_input = 1;  // as the parser marks a control wire
    for (int32_t c = 0; c < 2; ++c) add_wire(probe, add_value(probe, whole(w.prog, c)), 0, in, -1);
    add_wire(probe, in, 0, call(probe, w.record), 0);
    worker_def* main_def = custom(w, "Main", 0, 0);
    constexpr int32_t CALLS = 300;
    for (int32_t i = 0; i < CALLS; ++i) {
        add_wire(main_def, add_value(main_def, whole(w.prog, 7)), 0, call(main_def, probe), 0);
    }
    run_main(w.prog, GetParam());
    EXPECT_EQ(take_recorded(), std::vector<int32_t>(CALLS, 7));
}

std::atomic<int32_t> dropped{0};

// Drop (1 in, 0 out): counts the call and lets the value go.
int32_t test_drop(datum** params, exec_context*) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    release_ref(params[0]);
    params[0] = nullptr;
    return 0;
}

// Spread(a, s): input a has two entries, one recording it and one adding a constant 7 to it for the output; input
// s, a String that a constant of Main gives as it is, has one entry that drops it and one wired to nothing. On a
// worker of several, an instance it owns gives the values of its input entries and constants along their wires at
// its start: each consumer gets its value once, the one made ready by it alone runs, and every reference handed out
// comes back.
TEST_P(EngineThreads, input_entries_and_constants_give_their_values_once_to_every_consumer) {
    test_world w = make_world();
    worker_def* drop = test_builtin(w.prog, "Drop", 1, 0, test_drop);
    worker_def* spread = custom(w, "Spread", 2, 1);
    int32_t a_recorded = add_input(spread, "a", 0, 0, 0);
    int32_t a_added = add_input(spread, "a", 0, 0, 0);
    int32_t s_dropped = add_input(spread, "s", 1, 0, 0);
    add_input(spread, "s", 1, 0, 0);
    int32_t plus = call(spread, w.plus);
    add_wire(spread, a_recorded, 0, call(spread, w.record), 0);
    add_wire(spread, a_added, 0, plus, 0);
    add_wire(spread, add_value(spread, whole(w.prog, 7)), 0, plus, 1);
    add_wire(spread, plus, 0, add_output(spread, "sum", 0, 0, 0), 0);
    add_wire(spread, s_dropped, 0, call(spread, drop), 0);
    worker_def* main_def = custom(w, "Main", 0, 0);
    datum* text = make_string("kept", -1, w.prog);
    constexpr int32_t CALLS = 200;
    for (int32_t i = 0; i < CALLS; ++i) {
        int32_t s = call(main_def, spread);
        add_wire(main_def, add_value(main_def, whole(w.prog, 100)), 0, s, 0);
        add_wire(main_def, add_value(main_def, add_ref(text)), 0, s, 1);
        add_wire(main_def, s, 0, call(main_def, w.record), 0);
    }
    dropped.store(0);
    run_main(w.prog, GetParam());
    std::vector<int32_t> got = take_recorded();
    EXPECT_EQ(std::count(got.begin(), got.end(), 100), CALLS);
    EXPECT_EQ(std::count(got.begin(), got.end(), 107), CALLS);
    EXPECT_EQ(got.size(), static_cast<size_t>(2 * CALLS));
    EXPECT_EQ(dropped.load(), CALLS);
    // ours and the constants'
    EXPECT_EQ(text->ref_count.load(), CALLS + 1);
    release_ref(text);
}

// One control value makes 40 constants ready at once: with several threads a worker keeps such calls aside for
// itself, more of them than it has room for, and the rest wait in its queue; each must run once.
TEST_P(EngineThreads, every_constant_that_one_control_value_makes_ready_runs_once) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t go = add_value(main_def, whole(w.prog, -1));
    constexpr int32_t CONSTANTS = 40;
    for (int32_t i = 0; i < CONSTANTS; ++i) {
        int32_t c = add_value(main_def, whole(w.prog, i));
        entry_of(main_def, c).null_input = 1;  // as the parser marks a control wire
        add_wire(main_def, go, 0, c, -1);
        add_wire(main_def, c, 0, call(main_def, w.record), 0);
    }
    run_main(w.prog, GetParam());
    std::vector<int32_t> got = take_recorded();
    std::sort(got.begin(), got.end());
    std::vector<int32_t> expected(CONSTANTS);
    for (int32_t i = 0; i < CONSTANTS; ++i) expected[i] = i;
    EXPECT_EQ(got, expected);
}

// With several threads each worker uses copies of its own of a body's number constants; a constant replaced
// between two runs must give its new value, wherever the new one lies.
TEST_P(EngineThreads, a_replaced_constant_gives_its_new_value) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    constexpr int32_t USES = 50;
    std::vector<int32_t> constants;
    for (int32_t i = 0; i < USES; ++i) {
        constants.push_back(add_value(main_def, whole(w.prog, 5)));
        add_wire(main_def, constants.back(), 0, call(main_def, w.record), 0);
    }
    run_main(w.prog, GetParam());
    EXPECT_EQ(take_recorded(), std::vector<int32_t>(USES, 5));
    for (int32_t k : constants) {
        datum*& constant = entry_of(main_def, k).value_index.constant;
        release_ref(constant);
        constant = whole(w.prog, 9);
    }
    // as every change of a body does: the next instance runs from a layout made anew
    main_def->implementation.body->dirty = 1;
    run_main(w.prog, GetParam());
    EXPECT_EQ(take_recorded(), std::vector<int32_t>(USES, 9));
}

// Inc: input 0 + 1 -> output 0.
worker_def* build_inc(test_world& w) {
    worker_def* inc = custom(w, "Inc", 1, 1);
    int32_t in = add_input(inc, "x", 0, 0, 0);
    int32_t one = add_value(inc, whole(w.prog, 1));
    int32_t plus = call(inc, w.plus);
    int32_t out = add_output(inc, "y", 0, 0, 0);
    add_wire(inc, in, 0, plus, 0);
    add_wire(inc, one, 0, plus, 1);
    add_wire(inc, plus, 0, out, 0);
    return inc;
}

TEST_P(EngineThreads, a_custom_worker_called_from_another_returns_its_value) {
    test_world w = make_world();
    worker_def* inc = build_inc(w);
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t five = add_value(main_def, whole(w.prog, 5));
    int32_t first = call(main_def, inc);
    int32_t second = call(main_def, inc);
    int32_t record = call(main_def, w.record);
    add_wire(main_def, five, 0, first, 0);
    add_wire(main_def, first, 0, second, 0);
    add_wire(main_def, second, 0, record, 0);
    run_main(w.prog, GetParam());
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{7});
}

TEST_P(EngineThreads, a_wide_tree_of_custom_calls_computes_fibonacci) {
    test_world w = make_world();
    worker_def* fib = build_fib(w.prog, w.split, w.plus);
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t n = add_value(main_def, whole(w.prog, 16));
    int32_t f = call(main_def, fib);
    int32_t record = call(main_def, w.record);
    add_wire(main_def, n, 0, f, 0);
    add_wire(main_def, f, 0, record, 0);
    run_main(w.prog, GetParam());
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{987});
}

TEST_P(EngineThreads, end_stops_every_thread_while_a_call_waits_forever) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    call(main_def, def_named(w.prog, "Wait Forever"));
    int32_t one = add_value(main_def, whole(w.prog, 1));
    int32_t end = call(main_def, def_named(w.prog, "End"));
    add_wire(main_def, one, 0, end, 0);
    std::string out = run_main(w.prog, GetParam());
    EXPECT_EQ(count_lines(out, "thread end"), GetParam());
    EXPECT_EQ(running.load(), 0);
}

TEST_P(EngineThreads, a_main_with_nothing_ready_ends_the_run) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    call(main_def, w.record);  // its input never arrives
    std::string out = run_main(w.prog, GetParam());
    EXPECT_EQ(count_lines(out, "thread end"), GetParam());
    EXPECT_TRUE(take_recorded().empty());
}

TEST_P(EngineThreads, a_main_whose_store_is_missing_ends_the_run) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    static char store_name[] = "Nowhere";
    static char* uses[] = {store_name};
    main_def->num_uses = 1;
    main_def->uses = uses;
    add_value(main_def, whole(w.prog, 1));
    std::string out = run_main(w.prog, GetParam());
    EXPECT_NE(out.find("Error: Global store Nowhere is not initialized\n"), std::string::npos) << out;
    EXPECT_EQ(count_lines(out, "thread end"), GetParam());
}

// The policy seen by a call, before and after it joins a side thread as a listener does before its thread starts.
std::vector<bool> policies_seen;
int32_t note_policy_around_a_side_thread(datum** params, exec_context*) {
    release_ref(params[0]);
    params[0] = nullptr;
    policies_seen.push_back(one_thread_policy());
    side_thread t{[](void*) { return false; }, nullptr, nullptr};
    if (side_thread_join(&t)) side_thread_leave(&t);
    policies_seen.push_back(one_thread_policy());
    return 0;
}

TEST_P(EngineThreads, counts_and_locks_are_plain_only_while_one_thread_runs_alone) {
    test_world w = make_world();
    worker_def* note = test_builtin(w.prog, "Note Policy", 1, 0, note_policy_around_a_side_thread);
    worker_def* main_def = custom(w, "Main", 0, 0);
    add_wire(main_def, add_value(main_def, whole(w.prog, 1)), 0, call(main_def, note), 0);
    policies_seen.clear();
    run_main(w.prog, GetParam());
    bool alone = GetParam() == 1;
    EXPECT_EQ(policies_seen, (std::vector<bool>{alone, false}));
    EXPECT_FALSE(one_thread_policy());  // the caller goes on beside whatever threads it has
}

INSTANTIATE_TEST_SUITE_P(threads, EngineThreads, ENGINE_THREAD_COUNTS);

TEST(program_finished, the_engine_stops_only_when_the_last_program_finishes) {
    test_world w = make_world();
    prepare_engine_queues(1);
    program_started();  // a second program, as Run@Program starts one
    datum* program_value = whole(w.prog, 1);
    add_ref(program_value);
    program_finished(nullptr, -1, nullptr, nullptr);
    EXPECT_EQ(running.load(), 1);
    EXPECT_EQ(running_programs.load(), 1);
    program_finished(nullptr, -1, nullptr, program_value);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(program_value->ref_count.load(), 1);  // its data was released
    release_ref(program_value);
}

TEST(program_finished, stop_engine_wakes_a_thread_waiting_for_work) {
    prepare_engine_queues(2);
    std::atomic<int32_t> result{0};
    std::thread waiter([&] { result = get_queue().worker_num; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_engine();
    waiter.join();
    EXPECT_EQ(result.load(), -2);
}

// The one-thread ways push and take without the hint that other threads look at; when a side thread ends the
// policy with the ring full, its calls must not look gone (a thread about to sleep would leave them waiting).
TEST(one_thread_policy_end, a_full_ring_left_by_the_one_thread_ways_is_seen_by_the_shared_ways) {
    prepare_engine_queues_alone();
    ready_queue* q = lone_queue.load();
    int32_t w = 0;
    instance* inst = nullptr;
    for (int32_t i = 0; i < 100; ++i) queue_push_alone(q, &i, 1, nullptr);
    for (int32_t i = 0; i < 100; ++i) ASSERT_TRUE(queue_pop_alone(q, &w, &inst));
    for (int32_t i = 0; i < QUEUE_SECTION_SLOTS; ++i) queue_push_alone(q, &i, 1, nullptr);
    side_thread t{[](void*) { return false; }, nullptr, nullptr};
    ASSERT_TRUE(side_thread_join(&t));
    EXPECT_TRUE(calls_waiting());
    side_thread_leave(&t);
    queue_entry e{-1, nullptr};
    for (int32_t i = 0; i < QUEUE_SECTION_SLOTS; ++i) ASSERT_TRUE(queue_pop(q, &e));
    prepare_engine_queues(1);
}

// While it lives, what is allocated is not reported as a leak.
struct abandoned_instances_left {
#if defined(__SANITIZE_ADDRESS__)
    abandoned_instances_left() { __lsan_disable(); }
    ~abandoned_instances_left() { __lsan_enable(); }
#else
    abandoned_instances_left() {}
#endif
    abandoned_instances_left(const abandoned_instances_left&) = delete;
    abandoned_instances_left& operator=(const abandoned_instances_left&) = delete;
};

struct heap_ran_out {};
[[noreturn]] void throwing_heap_hook() { throw heap_ran_out{}; }

// Exhaust (2 in, 0 out): fails as an allocation that the heap cannot give fails.
int32_t test_exhaust(datum** params, exec_context*) {
    for (int32_t i = 0; i < 2; ++i) {
        release_ref(params[i]);
        params[i] = nullptr;
    }
    heap_exhausted();
}

// The fuzz target ends an input that runs out of memory by throwing out of interp_start, retires the run and frees
// its program: the next run must find nothing of the old one (the sanitizers see a read of the freed program).
TEST(retire_engine_run, an_abandoned_run_leaves_nothing_that_refers_to_its_program) {
    keep_constants_out_of_the_first_block();
    for (int32_t round = 0; round < 3; ++round) {
        program* prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
        initpredefworkers(prog);
        worker_def* exhaust = test_builtin(prog, "Exhaust", 2, 0, test_exhaust);
        worker_def* main_def = create_worker(prog, "Main", 0, 0, TYPE_CUSTOM);
        int32_t plus = call(main_def, def_named(prog, "+@Whole Number"));
        add_wire(main_def, add_value(main_def, whole(prog, 2)), 0, plus, 0);
        add_wire(main_def, add_value(main_def, whole(prog, 3)), 0, plus, 1);
        int32_t sink = call(main_def, round == 2 ? def_named(prog, "+@Whole Number") : exhaust);
        add_wire(main_def, plus, 0, sink, 0);
        add_wire(main_def, plus, 0, sink, 1);
        set_heap_exhausted_hook(throwing_heap_hook);
        testing::internal::CaptureStdout();
        bool abandoned = false;
        {
            abandoned_instances_left left;  // the instances of an abandoned run stay where they stood
            try {
                interp_start(1, 1, 0, nullptr, prog);
            } catch (const heap_ran_out&) {
                abandoned = true;
            }
        }
        testing::internal::GetCapturedStdout();
        set_heap_exhausted_hook(nullptr);
        EXPECT_EQ(abandoned, round < 2) << round;
        retire_engine_run();
        EXPECT_EQ(store_registry, nullptr);
        EXPECT_FALSE(several_worker_threads());
        free_program(prog);
    }
}

}  // namespace
