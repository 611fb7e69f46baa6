// Worker values: bound inputs are counted references; definitions created on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "builtins/reflection.h"
#include "engine/host_instance.h"
#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "tests/unit/builtins/builtins_test_support.h"

namespace {

struct reflection_fixture : builtin_fixture {
    builtin_fn method(const char* name) {
        std::string text = name;
        worker_def* def = nullptr;
        find_worker(text.data(), nullptr, nullptr, prog, &def);
        return def ? def->implementation.function : nullptr;
    }
    datum* worker_of(const char* name) { return call1(method("<String@Worker"), {str(name)}); }
};

TEST_F(reflection_fixture, bound_inputs_are_held_by_every_copy_and_released_by_the_last) {
    datum* value = str("bound");
    datum* original = worker_of("Print");
    add_ref(original);  // a second holder: binding must copy, leaving the original unbound
    datum* bound = call1(method("Set Input@Worker"), {original, whole(3), add_ref(value)});
    ASSERT_NE(bound, original);
    EXPECT_EQ(worker_value_of(original)->bound[3], nullptr);
    EXPECT_EQ(worker_value_of(bound)->bound[3], value);
    EXPECT_EQ(ref_count_of(value), 2);

    add_ref(bound);
    datum* copy = copy_datum(bound, 0);  // a copy of a Worker takes the bound value again
    ASSERT_NE(copy, bound);
    EXPECT_EQ(ref_count_of(value), 3);
    release_ref(bound);
    release_ref(copy);
    EXPECT_EQ(ref_count_of(value), 1);
    release_ref(original);
    release_ref(value);
}

TEST_F(reflection_fixture, binding_an_input_again_releases_the_value_it_replaces) {
    datum* first = str("first");
    datum* w = call1(method("Set Input@Worker"), {worker_of("Print"), whole(0), add_ref(first)});
    EXPECT_EQ(ref_count_of(first), 2);
    w = call1(method("Set Input@Worker"), {w, whole(0), str("second")});
    EXPECT_EQ(ref_count_of(first), 1);
    EXPECT_EQ(text_of(worker_value_of(w)->bound[0]), "second");
    release_ref(w);
    release_ref(first);
}

TEST_F(reflection_fixture, a_name_that_no_worker_has_exactly_gives_a_worker_of_no_definition) {
    struct row {
        const char* name;
        bool found;
    };
    for (const row& r : {row{"Print", true}, row{"Length@String", true}, row{"Length", false},
                         row{"count >>", false}, row{"count <<", false}, row{"", false}}) {
        datum* w = worker_of(r.name);
        ASSERT_NE(worker_value_of(w), nullptr) << r.name;
        EXPECT_EQ(worker_value_of(w)->def != nullptr, r.found) << r.name;
        release_ref(w);
    }
}

TEST_F(reflection_fixture, workers_created_on_several_threads_at_once_each_get_a_definition_of_their_own) {
    constexpr int THREADS = 4;
    constexpr int EACH = 150;  // more than one deflist block holds
    builtin_fn new_worker = method("New@Worker");
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this, t, new_worker] {
            for (int i = 0; i < EACH; ++i) {
                std::string name = "Made " + std::to_string(t) + " " + std::to_string(i) + "@List";
                release_ref(call1(new_worker, {str(name)}));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < EACH; ++i) {
            std::string name = "Made " + std::to_string(t) + " " + std::to_string(i) + "@List";
            datum* w = worker_of(name.c_str());
            ASSERT_NE(worker_value_of(w)->def, nullptr) << name;
            EXPECT_EQ(worker_value_of(w)->def->name, name);
            release_ref(w);
        }
    }
    EXPECT_EQ(published_method_count(&prog->companylist[LIST_ID]) >= THREADS * EACH, true);
}

// The builtins are registered out of sight of the program's running workers and then shown at once: the
// definitions made must belong to the program itself, not to the record that stood in for it meanwhile.
TEST_F(reflection_fixture, a_program_made_at_run_time_gets_its_builtins_once_and_owns_them) {
    datum* p = call1(method("New@Program"), {});
    program* made = *static_cast<program**>(p->c.generic.data);
    EXPECT_EQ(published_company_count(made), 0);
    p = call1(method("Add Builtins@Program"), {p});
    int32_t companies = published_company_count(made);
    EXPECT_EQ(companies, published_company_count(prog));
    EXPECT_EQ(std::string(made->companylist[STRING_ID].name), "String");
    for (const char* name : {"Print", "Length@String", "Add Builtins@Program"}) {
        datum* w = call(method("Find Worker@Program"), {add_ref(p), str(name)}, 1)[0];
        ASSERT_NE(worker_value_of(w)->def, nullptr) << name;
        EXPECT_EQ(worker_value_of(w)->def->program, made) << name;
        release_ref(w);
    }
    p = call1(method("Add Builtins@Program"), {p});
    EXPECT_EQ(published_company_count(made), companies);
    release_ref(p);
}

TEST_F(reflection_fixture, a_builtin_called_from_a_host_runs_at_once_and_leaves_the_host_held) {
    instance host;
    init_host_instance(&host, &caller);
    datum* value = str("four");
    datum* inputs = call1(method("Append@List"), {new_list(prog), add_ref(value)});
    EXPECT_EQ(call_worker_from_host(worker_of("Length@String"), inputs, &host, 0), 0);
    EXPECT_EQ(ref_count_of(value), 1);  // the List that held it and the call's copy are gone
    EXPECT_GT(host.in_progress.load(), 1000);
    EXPECT_TRUE(is_host_instance(&host));
    release_ref(value);
}

// Values of the company "Probe Wide" count their ends, so a test sees whether an output was let go.
std::atomic<int32_t> probe_values_ended{0};

void count_probe_end(datum*) { probe_values_ended.fetch_add(1, std::memory_order_relaxed); }

const datum_ops probe_ops = {nullptr, count_probe_end, nullptr, false};

// Probe@Probe Narrow (1 in, 1 out): its input back.
int32_t probe_narrow(datum**, exec_context*) { return 0; }

// Probe@Probe Wide (1 in, 2 out): its input back on output 0 and a new Probe Wide value on output 1.
int32_t probe_wide(datum** params, exec_context*) {
    params[1] = new_datum(params[0]->company, UNION_INTEGERS, 0);
    return 0;
}

// Do@Worker on a magic method makes its List from the counts of the first method of that name; the method it runs
// may give more outputs, and those are let go instead of being left in the call's array.
TEST_F(reflection_fixture, do_lets_go_of_outputs_past_those_of_the_magic_method) {
    company* narrow = create_company(prog, "Probe Narrow", 1, 0, 0);
    company* wide = create_company(prog, "Probe Wide", 1, 0, 0);
    wide->ops = &probe_ops;
    worker_def* n = create_worker(prog, "Probe@Probe Narrow", 1, 1, 0);
    n->implementation.function = probe_narrow;
    n->input_types[0] = narrow->type_id;
    worker_def* w = create_worker(prog, "Probe@Probe Wide", 1, 2, 0);
    w->implementation.function = probe_wide;
    w->input_types[0] = wide->type_id;

    // a call named Probe in a body makes the magic method, whose counts are Probe@Probe Narrow's
    char name[] = "Probe";
    int32_t in = 1, out = 1;
    worker_def* magic = nullptr;
    ASSERT_EQ(find_worker(name, &in, &out, prog, &magic), FOUND_MAGIC_METHOD);
    ASSERT_EQ(magic->num_outputs, 1);

    probe_values_ended = 0;
    datum* inputs = call1(method("Append@List"), {new_list(prog), new_datum(wide, UNION_INTEGERS, 0)});
    datum* outputs = call1(method("Do@Worker"), {worker_of("Probe"), inputs});
    ASSERT_NE(outputs, nullptr);
    EXPECT_EQ(list_entry_count(outputs), 1);
    EXPECT_EQ(probe_values_ended.load(), 1);  // the second output, which the List has no place for
    release_ref(outputs);
    EXPECT_EQ(probe_values_ended.load(), 2);
}

}  // namespace
