// A run of several threads that stops while threads keep calls of the instances they own: by a fatal error in a
// builtin or by a stop of the program's own. The run ends with its status, every thread leaves, and every call left
// unrun stays in a queue with the count of its instance, as does the call that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/instance.h"
#include "engine/scheduler_state.h"
#include "engine_test_support.h"
#include "runtime/report.h"

namespace {

enum class stop_kind { fatal_error, end };

std::atomic<int32_t> splits_to_go{0};
stop_kind how_it_stops = stop_kind::end;

// Split for Fibonacci, as test_split, except that the call that brings splits_to_go to 0 stops the run.
int32_t split_then_stop(datum** params, exec_context* ctx) {
    if (splits_to_go.fetch_sub(1) != 1) return test_split(params, ctx);
    if (how_it_stops == stop_kind::end) {
        stop_engine();
        return test_split(params, ctx);
    }
    release_ref(params[0]);
    params[0] = nullptr;
    return fatal_error(-1, "Error: the split failed\n");
}

// Fib as build_fib, but the values that Split gives go through locals, calls that a thread keeps in its private
// list: a Split that stops the run leaves two of them kept.
worker_def* build_fib_through_locals(program* prog, worker_def* split, worker_def* plus) {
    worker_def* fib = create_worker(prog, "Fib", 1, 1, TYPE_CUSTOM);
    int32_t in = add_input(fib, "n", 0, 0, 0);
    int32_t s = add_worker_call(fib, split, 0, 0);
    int32_t less_one = add_local(fib, "a", 0, 0);
    int32_t less_two = add_local(fib, "b", 0, 0);
    int32_t a = add_worker_call(fib, fib, 0, 0);
    int32_t b = add_worker_call(fib, fib, 0, 0);
    int32_t p = add_worker_call(fib, plus, 0, 0);
    int32_t sum_out = add_output(fib, "r", 0, 0, 0);
    int32_t leaf_out = add_output(fib, "r", 0, 0, 0);
    add_wire(fib, in, 0, s, 0);
    add_wire(fib, s, 0, less_one, 0);
    add_wire(fib, s, 1, less_two, 0);
    add_wire(fib, less_one, 0, a, 0);
    add_wire(fib, less_two, 0, b, 0);
    add_wire(fib, a, 0, p, 0);
    add_wire(fib, b, 0, p, 1);
    add_wire(fib, p, 0, sum_out, 0);
    add_wire(fib, s, 2, leaf_out, 0);
    return fib;
}

// An instance taken out of the queues stays reachable for the rest of the process, as in a queue.
void keep_reachable(instance* inst) {
    static auto* kept = new std::vector<instance*>;
    kept->push_back(inst);
}

// Takes every call left in the run's shared queue and workers' deques; for each instance, how many.
std::map<instance*, int32_t> take_calls_left(engine_run* run) {
    std::map<instance*, int32_t> left;
    queue_entry e;
    while (queue_pop(run->shared, &e)) left[e.instance]++;
    for (int32_t i = 0; run->deques && i < run->num_workers; ++i) {
        while (deque_steal(&run->deques[i], &e, 1) == 1) left[e.instance]++;
    }
    return left;
}

struct stop_case {
    stop_kind kind;
    int32_t status;
};

class SeveralThreads : public testing::TestWithParam<int32_t> {};

TEST_P(SeveralThreads, a_stop_while_owned_calls_are_kept_leaves_them_queued_with_their_counts) {
    const stop_case cases[] = {{stop_kind::fatal_error, RUN_FATAL_ERROR}, {stop_kind::end, RUN_ENDED}};
    for (const stop_case& c : cases) {
        const char* name = c.kind == stop_kind::end ? "end" : "fatal error";
        test_world w = make_world();
        worker_def* split = test_builtin(w.prog, "Split Then Stop", 1, 3, split_then_stop);
        worker_def* fib = build_fib_through_locals(w.prog, split, w.plus);
        worker_def* main_def = custom(w, "Main", 0, 0);
        int32_t n = add_value(main_def, whole(w.prog, 20));
        int32_t f = call(main_def, fib);
        int32_t record = call(main_def, w.record);
        add_wire(main_def, n, 0, f, 0);
        add_wire(main_def, f, 0, record, 0);
        how_it_stops = c.kind;
        splits_to_go.store(6000);
        int32_t status = -1;
        std::string out = run_main(w.prog, GetParam(), &status);
        EXPECT_EQ(status, c.status) << name;
        EXPECT_EQ(count_lines(out, "Error: the split failed"), c.kind == stop_kind::fatal_error ? 1 : 0) << name;
        EXPECT_EQ(count_lines(out, "thread end"), GetParam()) << name;
        EXPECT_TRUE(take_recorded().empty()) << name;
        // Fib(20) makes 21891 calls of Split: the run stopped with calls to go. An instance counts each of its calls
        // left in a queue and each of its calls of a custom worker whose instance lives on; the call that failed
        // keeps its count for good (seen here as its caller's count, when nothing of its instance is queued). A kept
        // call dropped at the stop would leave a count that nothing accounts for.
        std::map<instance*, int32_t> accounted = take_calls_left(current_run.load());
        EXPECT_FALSE(accounted.empty()) << name;
        std::vector<instance*> queued;
        for (const auto& [inst, calls] : accounted) queued.push_back(inst);
        std::map<instance*, bool> counted_as_caller;
        for (instance* inst : queued) {
            keep_reachable(inst);
            for (instance* p = inst; p->parent && !counted_as_caller[p]; p = p->parent) {
                counted_as_caller[p] = true;
                accounted[p->parent]++;
            }
        }
        int32_t failed_calls = 0;
        for (const auto& [inst, calls] : accounted) {
            int32_t unaccounted = inst->in_progress.load() - calls;
            EXPECT_TRUE(unaccounted == 0 || unaccounted == 1) << name << ": " << unaccounted;
            failed_calls += unaccounted;
        }
        EXPECT_EQ(failed_calls, c.kind == stop_kind::fatal_error ? 1 : 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(threads, SeveralThreads, testing::Values(2, 4, 8));

}  // namespace
