// execute_def: dispatch through the cache, conversions, the three fatal reports and the profile table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "engine/body_layout.h"
#include "engine/instance.h"
#include "engine/invoke.h"
#include "engine_test_support.h"

namespace {

// Main: left + right through `callee`, into Record. Returns the call's entry.
// The dispatch cache of entry c of def's body: the layout its instances run from holds it.
worker_def*& dispatch_cache_of(worker_def* def, int32_t c) {
    return current_layout(def->implementation.body)->entries[static_cast<size_t>(c)].cached_method;
}

int32_t build_binary_main(test_world& w, worker_def* callee, datum* left, datum* right) {
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t l = add_value(main_def, left);
    int32_t r = add_value(main_def, right);
    int32_t c = call(main_def, callee);
    int32_t record = call(main_def, w.record);
    add_wire(main_def, l, 0, c, 0);
    add_wire(main_def, r, 0, c, 1);
    add_wire(main_def, c, 0, record, 0);
    return c;
}

TEST(dispatch, a_magic_method_runs_the_method_of_input_0s_company_and_caches_it) {
    test_world w = make_world();
    int32_t c = build_binary_main(w, w.plus, whole(w.prog, 5), whole(w.prog, 3));
    worker_def* main_def = deflist_slot(w.prog->deflist, 0);
    run_main(w.prog, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{8});
    EXPECT_EQ(dispatch_cache_of(main_def, c), w.plus_whole);
    // a cached method for the same company is used without searching again
    dispatch_cache_of(main_def, c) = w.minus_whole;
    run_main(w.prog, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{2});
}

TEST(dispatch, input_0_is_converted_for_the_first_company_whose_method_can_take_it) {
    test_world w = make_world();
    // no +@String: Whole Number's + is found, and "5" is converted to a Whole Number first
    int32_t c = build_binary_main(w, w.plus, make_string("5", -1, w.prog), whole(w.prog, 3));
    run_main(w.prog, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{8});
    // cached with the company the method requires, so an unconverted String searches again
    worker_def* cached = dispatch_cache_of(deflist_slot(w.prog->deflist, 0), c);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->input_types[0], WHOLE_NUMBER_ID);
}

TEST(conversion, an_input_of_another_company_is_converted_before_the_builtin_runs) {
    test_world w = make_world();
    build_binary_main(w, w.plus_whole, whole(w.prog, 3), make_string("4", -1, w.prog));
    run_main(w.prog, 1);
    EXPECT_EQ(take_recorded(), std::vector<int32_t>{7});
}

TEST(fatal_reports, a_missing_conversion_names_both_companies_the_input_and_both_workers) {
    test_world w = make_world();
    datum* real = new_datum_by_id(REAL_NUMBER_ID, UNION_REAL, 0, w.prog);
    real->c.real = 2.5;
    build_binary_main(w, w.plus_whole, whole(w.prog, 3), real);
    std::string out = run_main(w.prog, 1);
    EXPECT_NE(out.find("make_lookup_arrays()\nError: Needed conversion from Real Number to Whole Number for input 1 "
                       "of +@Whole Number in worker Main\nthread end\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(take_recorded().empty());
}

TEST(fatal_reports, a_magic_method_without_input_0_is_fatal) {
    test_world w = make_world();
    prepare_engine_queues(1);
    datum* params[2] = {nullptr, whole(w.prog, 1)};
    testing::internal::CaptureStdout();
    int32_t result = execute_def(w.plus, 0, nullptr, params, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: null first parmeter or null parameter array\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(running.load(), 0);
    release_ref(params[1]);
}

// A company with one method and no + of its own, and no conversion from it to anything.
struct blob_world {
    test_world w;
    company* blob;
};

blob_world make_blob_world() {
    blob_world b{make_world(), nullptr};
    b.blob = create_company(b.w.prog, "Blob", 4, 0, 0);
    test_builtin(b.w.prog, "Poke@Blob", 1, 1, test_record);
    return b;
}

// Blob + 1 in a worker of the given name.
worker_def* build_failing(blob_world& b, const char* name, int32_t inputs) {
    worker_def* def = custom(b.w, name, inputs, 0);
    int32_t blob_value = add_value(def, new_datum(b.blob, UNION_INTEGERS, 0));
    int32_t one = add_value(def, whole(b.w.prog, 1));
    int32_t plus = call(def, b.w.plus);
    add_wire(def, blob_value, 0, plus, 0);
    add_wire(def, one, 0, plus, 1);
    return def;
}

const char* const DISPATCH_HEAD =
    "Error: Company Blob doesn't implement worker +. It implements the following:\n"
    "Poke@Blob\n"
    "Stack trace:\n\n";

TEST(fatal_reports, a_dispatch_failure_lists_the_company_methods_and_the_callers_innermost_first) {
    blob_world b = make_blob_world();
    worker_def* inner = build_failing(b, "Inner", 0);
    worker_def* middle = custom(b.w, "Middle", 0, 0);
    call(middle, inner);
    worker_def* main_def = custom(b.w, "Main", 0, 0);
    call(main_def, middle);
    std::string out = run_main(b.w.prog, 1);
    EXPECT_NE(out.find(std::string(DISPATCH_HEAD) + "Inner\nMiddle\nMain\nthread end\n"), std::string::npos) << out;
}

TEST(fatal_reports, a_stack_trace_stops_after_40_names) {
    blob_world b = make_blob_world();
    // Deep(n): n > 0 calls Deep(n - 1); Deep(0) fails. Main + Deep(43) .. Deep(0) are 45 instances.
    worker_def* deep = custom(b.w, "Deep", 1, 0);
    int32_t in = add_input(deep, "n", 0, 0, 0);
    int32_t step = call(deep, b.w.step);
    int32_t again = call(deep, deep);
    int32_t blob_value = add_value(deep, new_datum(b.blob, UNION_INTEGERS, 0));
    int32_t plus = call(deep, b.w.plus);
    add_wire(deep, in, 0, step, 0);
    add_wire(deep, step, 0, again, 0);
    add_wire(deep, blob_value, 0, plus, 0);
    add_wire(deep, step, 1, plus, 1);
    worker_def* main_def = custom(b.w, "Main", 0, 0);
    int32_t n = add_value(main_def, whole(b.w.prog, 43));
    int32_t d = call(main_def, deep);
    add_wire(main_def, n, 0, d, 0);
    std::string out = run_main(b.w.prog, 1);
    std::string expected = DISPATCH_HEAD;
    for (int i = 0; i < 40; ++i) expected += "Deep\n";
    expected += "Stack trace aborted after 40 entries\n\nthread end\n";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

#if !KAROVEL_WINDOWED
TEST(profile, the_table_counts_each_builtin_call_and_times_main_once) {
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    for (int32_t i = 0; i < 3; ++i) {
        int32_t v = add_value(main_def, whole(w.prog, i));
        int32_t record = call(main_def, w.record);
        add_wire(main_def, v, 0, record, 0);
    }
    std::string out = run_main(w.prog, 2);
    char heading[160];
    snprintf(heading, sizeof heading, "%-33s%12s%7s%15s%12s\n\n", "Worker", "Total", "Count", "Average", "Worst");
    ASSERT_NE(out.find(heading), std::string::npos) << out;
    size_t record_row = out.find("\nRecord ");
    size_t main_row = out.find("\nMain ");
    ASSERT_NE(record_row, std::string::npos) << out;
    ASSERT_NE(main_row, std::string::npos) << out;
    EXPECT_LT(main_row, record_row);  // deflist order: Main is slot 0
    double total = 0, average = 0, worst = 0;
    int count = 0;
    ASSERT_EQ(sscanf(out.c_str() + record_row + 1 + 33, "%lf%d%lf%lf", &total, &count, &average, &worst), 4);
    EXPECT_EQ(count, 3);
    EXPECT_GE(total, worst);
    ASSERT_EQ(sscanf(out.c_str() + main_row + 1 + 33, "%lf%d%lf%lf", &total, &count, &average, &worst), 4);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(total, worst);
    size_t rate_line = out.rfind('\n', out.find(" ticks per second\n"));
    double rate = 0;
    ASSERT_EQ(sscanf(out.c_str() + rate_line + 1, "%lf ticks per second", &rate), 1) << out;
    EXPECT_GT(rate, 0);
    // builtins that were not called have no row
    EXPECT_EQ(out.find("\nPrint "), std::string::npos);
}
#endif

}  // namespace

namespace {

// Values of the company "Probe Wide" count their ends, so a test sees whether an output was let go.
std::atomic<int32_t> probe_values_ended{0};

void count_probe_end(datum*) { probe_values_ended.fetch_add(1, std::memory_order_relaxed); }

const datum_ops probe_ops = {nullptr, count_probe_end, nullptr, false};

// Probe@Probe Narrow (1 in, 1 out): its input back.
int32_t probe_narrow(datum**, exec_context*) { return 0; }

// Probe@Probe Wide (1 in, 2 out): 7 on output 0 and a new Probe Wide value on output 1; takes over the input.
int32_t probe_wide(datum** params, exec_context* ctx) {
    company* wide = params[0]->company;
    release_ref(params[0]);
    params[0] = whole(context_program(ctx), 7);
    params[1] = new_datum(wide, UNION_INTEGERS, 0);
    return 0;
}

}  // namespace

// A magic method takes the counts of the first method of its name: called on a company whose method has more
// outputs, the one the calling entry does not have is let go, on the first call and on the cached ones after it.
// The count in the profile row of `name`, or -1 when it has none.
int profile_count_of(const std::string& out, const std::string& name) {
    size_t row = out.find("\n" + name + " ");
    double total = 0;
    int count = -1;
    if (row == std::string::npos || sscanf(out.c_str() + row + 1 + 33, "%lf%d", &total, &count) != 2) return -1;
    return count;
}

TEST(profile, a_call_run_again_from_the_same_entry_is_counted_each_time) {
    // The Record entry of Inner runs once in each of three instances: after the first run a thread calls it the
    // short way, which must time and count it all the same.
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    worker_def* inner = custom(w, "Inner", 0, 0);
    int32_t v = add_value(inner, whole(w.prog, 7));
    int32_t record = call(inner, w.record);
    add_wire(inner, v, 0, record, 0);
    for (int32_t i = 0; i < 3; ++i) call(main_def, inner);
    std::string out = run_main(w.prog, 1);
    EXPECT_EQ(take_recorded(), (std::vector<int32_t>{7, 7, 7}));
    EXPECT_EQ(profile_count_of(out, "Record"), 3) << out;
    EXPECT_EQ(profile_count_of(out, "Inner"), 3) << out;
}

TEST(profile, calls_done_in_line_on_one_thread_are_counted_each_time) {
    // One thread does an If given a Yes No, and +, - and < of two Whole Numbers, in line once an entry's first call
    // has filled its dispatch cache: each is still one call of its builtin in the table.
    test_world w = make_world();
    worker_def* main_def = custom(w, "Main", 0, 0);
    worker_def* inner = custom(w, "Inner", 0, 0);
    int32_t a = add_value(inner, whole(w.prog, 3));
    int32_t b = add_value(inner, whole(w.prog, 5));
    int32_t c = add_value(inner, whole(w.prog, 3));
    int32_t d = add_value(inner, whole(w.prog, 5));
    int32_t plus = call(inner, w.plus);
    int32_t minus = call(inner, def_named(w.prog, "-"));
    int32_t less = call(inner, def_named(w.prog, "<"));
    int32_t branch = call(inner, def_named(w.prog, "If"));
    int32_t sum = call(inner, w.record);
    int32_t yes = call(inner, w.record);
    add_wire(inner, a, 0, plus, 0);
    add_wire(inner, b, 0, plus, 1);
    add_wire(inner, plus, 0, minus, 0);
    add_wire(inner, c, 0, minus, 1);
    add_wire(inner, minus, 0, sum, 0);
    add_wire(inner, c, 0, less, 0);
    add_wire(inner, d, 0, less, 1);
    add_wire(inner, less, 0, branch, 0);
    add_wire(inner, branch, 0, yes, 0);
    for (int32_t i = 0; i < 3; ++i) call(main_def, inner);
    std::string out = run_main(w.prog, 1);
    EXPECT_EQ(take_recorded(), (std::vector<int32_t>{5, 1, 5, 1, 5, 1}));
    EXPECT_EQ(profile_count_of(out, "+@Whole Number"), 3) << out;
    EXPECT_EQ(profile_count_of(out, "-@Whole Number"), 3) << out;
    EXPECT_EQ(profile_count_of(out, "<@Whole Number"), 3) << out;
    EXPECT_EQ(profile_count_of(out, "If"), 3) << out;
    EXPECT_EQ(profile_count_of(out, "Record"), 6) << out;
}

TEST(dispatch, outputs_past_the_calling_entrys_are_let_go) {
    test_world w = make_world();
    company* narrow = create_company(w.prog, "Probe Narrow", 1, 0, 0);
    company* wide = create_company(w.prog, "Probe Wide", 1, 0, 0);
    wide->ops = &probe_ops;
    test_builtin(w.prog, "Probe@Probe Narrow", 1, 1, probe_narrow)->input_types[0] = narrow->type_id;
    test_builtin(w.prog, "Probe@Probe Wide", 1, 2, probe_wide)->input_types[0] = wide->type_id;
    char name[] = "Probe";
    int32_t inputs = 1, outputs = 1;
    worker_def* probe = nullptr;
    ASSERT_EQ(find_worker(name, &inputs, &outputs, w.prog, &probe), FOUND_MAGIC_METHOD);
    ASSERT_EQ(probe->num_outputs, 1);

    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t v = add_value(main_def, new_datum(wide, UNION_INTEGERS, 0));
    int32_t c = call(main_def, probe);
    int32_t record = call(main_def, w.record);
    add_wire(main_def, v, 0, c, 0);
    add_wire(main_def, c, 0, record, 0);
    probe_values_ended.store(0);
    run_main(w.prog, 1);
    run_main(w.prog, 1);  // the method is cached now
    EXPECT_EQ(take_recorded(), (std::vector<int32_t>{7, 7}));
    EXPECT_EQ(probe_values_ended.load(), 2);
}
