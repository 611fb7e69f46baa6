// With one worker thread every call runs in exactly the order of the one ready queue, sections included. The order
// of a real run is checked against a small model written here: the sectioned ring, and the flow of values of a
// body as entries and wires describe it. The model never looks at the engine.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/queue.h"
#include "engine_test_support.h"

namespace {

constexpr int32_t TREE_LEAVES = 1024;  // a tree of depth 10

// Branch (1 in, 3 out): an inner heap position n gives its children 2n and 2n + 1 on outputs 0 and 1, a leaf gives n
// on output 2. Takes over the input.
int32_t test_branch(datum** params, exec_context* ctx) {
    int32_t n = params[0]->c.integers.num_a;
    release_ref(params[0]);
    program* prog = context_program(ctx);
    bool leaf = n >= TREE_LEAVES;
    params[0] = leaf ? nullptr : whole(prog, 2 * n);
    params[1] = leaf ? nullptr : whole(prog, 2 * n + 1);
    params[2] = leaf ? whole(prog, n) : nullptr;
    return 0;
}

// Tree(n): the two subtrees below heap position n, each leaf recording its position; output 0 is the sum of the
// leaves' positions. Main records that sum last.
void build_tree_program(test_world& w) {
    worker_def* branch = test_builtin(w.prog, "Branch", 1, 3, test_branch);
    worker_def* tree = custom(w, "Tree", 1, 1);
    int32_t in = add_input(tree, "n", 0, 0, 0);
    int32_t b = call(tree, branch);
    int32_t left = call(tree, tree);
    int32_t right = call(tree, tree);
    int32_t sum = call(tree, w.plus);
    int32_t sum_out = add_output(tree, "r", 0, 0, 0);
    int32_t record = call(tree, w.record);
    int32_t leaf_out = add_output(tree, "r", 0, 0, 0);
    add_wire(tree, in, 0, b, 0);
    add_wire(tree, b, 0, left, 0);
    add_wire(tree, b, 1, right, 0);
    add_wire(tree, left, 0, sum, 0);
    add_wire(tree, right, 0, sum, 1);
    add_wire(tree, sum, 0, sum_out, 0);
    add_wire(tree, b, 2, record, 0);
    add_wire(tree, b, 2, leaf_out, 0);
    worker_def* main_def = custom(w, "Main", 0, 0);
    int32_t root = add_value(main_def, whole(w.prog, 1));
    int32_t top = call(main_def, tree);
    int32_t total = call(main_def, w.record);
    add_wire(main_def, root, 0, top, 0);
    add_wire(main_def, top, 0, total, 0);
}

// ---- the model ----

struct model_instance;

struct model_call {
    model_instance* inst;
    int32_t entry;
};

// The sectioned ring: sections of 512 calls on a stack, added to and taken from the top one only.
struct model_queue {
    std::vector<std::vector<model_call>> sections{std::vector<model_call>(QUEUE_SECTION_SLOTS)};
    size_t current = 0;
    int32_t start = 0;
    int32_t count = 0;
    int32_t waiting = 0;
    int32_t most_waiting = 0;

    void push(model_call c) {
        if (count == QUEUE_SECTION_SLOTS) {
            if (++current == sections.size()) sections.emplace_back(QUEUE_SECTION_SLOTS);
            start = 0;
            count = 0;
        }
        sections[current][(start + count) % QUEUE_SECTION_SLOTS] = c;
        count++;
        most_waiting = std::max(most_waiting, ++waiting);
    }
    bool pop(model_call* out) {
        if (count == 0) return false;
        *out = sections[current][start];
        start++;
        count--;
        waiting--;
        if (count == 0 && current > 0) {
            sections.resize(current + 1);  // keep this one as the spare
            current--;
            start = 0;
            count = QUEUE_SECTION_SLOTS;
        } else if (start == QUEUE_SECTION_SLOTS) {
            start = 0;
        }
        return true;
    }
};

enum class slot_state { empty, filled, taken };

struct model_slot {
    slot_state state = slot_state::empty;
    int64_t value = 0;
};

struct model_instance {
    worker_def* def;
    model_instance* parent;
    int32_t call_entry;  // the call in the parent's body
    int32_t in_progress = 0;
    std::vector<std::vector<model_slot>> slots;  // per entry: its inputs, then its control input
    std::vector<int32_t> fills;
    std::vector<std::optional<int64_t>> value;   // input entries: the input not yet produced; outputs: the result
};

using model_builtin = std::function<std::vector<std::optional<int64_t>>(const std::vector<int64_t>&)>;

// Runs the flow of values of a program's bodies through model_queue, one call at a time.
struct model_run {
    std::map<const worker_def*, model_builtin> builtins;
    model_queue queue;
    std::vector<std::unique_ptr<model_instance>> instances;

    static custom_worker* body_of(const model_instance* inst) { return inst->def->implementation.body; }

    void start(worker_def* def, model_instance* parent, int32_t call_entry, const std::vector<int64_t>& inputs) {
        auto owned = std::make_unique<model_instance>();
        model_instance* inst = owned.get();
        instances.push_back(std::move(owned));
        inst->def = def;
        inst->parent = parent;
        inst->call_entry = call_entry;
        custom_worker* body = body_of(inst);
        inst->slots.resize(static_cast<size_t>(body->num_workers));
        inst->fills.assign(static_cast<size_t>(body->num_workers), 0);
        inst->value.resize(static_cast<size_t>(body->num_workers));
        for (int32_t k = 0; k < body->num_workers; ++k) {
            const worker_entry& e = body->worker_list[k];
            inst->slots[k].resize(static_cast<size_t>(e.num_inputs + 1));
            if (e.type == ENTRY_INPUT) inst->value[k] = inputs.at(static_cast<size_t>(e.io_num));
        }
        for (int32_t k = 0; k < body->num_workers; ++k) {
            const worker_entry& e = body->worker_list[k];
            if (e.num_inputs == 0 && !e.null_input) ready(inst, k);
        }
        if (inst->in_progress == 0) end(inst);
    }

    void ready(model_instance* inst, int32_t k) {
        inst->in_progress++;
        queue.push(model_call{inst, k});
    }

    // Along the wires that leave entry k, in wire order; a slot keeps the first value that reaches it.
    void deliver(model_instance* inst, int32_t k, const std::vector<std::optional<int64_t>>& outputs) {
        custom_worker* body = body_of(inst);
        for (int32_t i = 0; i < body->num_wires; ++i) {
            const wire& w = body->wire_list[i];
            if (w.from != k || !outputs.at(static_cast<size_t>(w.output))) continue;
            const worker_entry& t = body->worker_list[w.to];
            model_slot& s = inst->slots[w.to][w.input < 0 ? t.num_inputs : w.input];
            if (s.state != slot_state::empty) continue;
            s = model_slot{slot_state::filled, *outputs[w.output]};
            if (++inst->fills[w.to] >= t.num_inputs + (t.null_input ? 1 : 0)) {
                inst->fills[w.to] = 0;
                ready(inst, w.to);
            }
        }
    }

    void run(model_call c) {
        model_instance* inst = c.inst;
        const worker_entry& e = body_of(inst)->worker_list[c.entry];
        std::vector<model_slot>& slots = inst->slots[c.entry];
        std::vector<int64_t> args;
        for (int32_t i = 0; i < e.num_inputs; ++i) {
            args.push_back(slots[i].value);
            slots[i].state = slot_state::taken;
        }
        slots.back().state = slot_state::empty;  // the control input
        std::vector<std::optional<int64_t>> outputs(static_cast<size_t>(e.num_outputs));
        switch (e.type) {
            case ENTRY_CONSTANT:
                outputs[0] = e.value_index.constant->c.integers.num_a;
                break;
            case ENTRY_INPUT:
                outputs[0] = inst->value[c.entry];
                inst->value[c.entry].reset();
                break;
            case ENTRY_OUTPUT:
                inst->value[c.entry] = args[0];
                break;
            case ENTRY_LOCAL:
                outputs[0] = args[0];
                break;
            case ENTRY_CALL:
                if (e.value_index.callee->type & TYPE_CUSTOM) {
                    start(e.value_index.callee, inst, c.entry, args);
                    return;  // done when the child ends
                }
                outputs = builtins.at(e.value_index.callee)(args);
                // an output position left empty reopens that input
                for (int32_t i = 0; i < std::min(e.num_inputs, e.num_outputs); ++i) {
                    if (!outputs[i]) slots[i].state = slot_state::empty;
                }
                break;
            default:
                FAIL() << "the model knows no entry of type " << e.type;
        }
        deliver(inst, c.entry, outputs);
        finish(inst);
    }

    void finish(model_instance* inst) {
        while (inst && --inst->in_progress == 0) inst = end(inst);
    }

    // Returns the parent whose call just finished.
    model_instance* end(model_instance* inst) {
        if (!inst->parent) return nullptr;
        custom_worker* body = body_of(inst);
        std::vector<std::optional<int64_t>> outputs(inst->def->num_outputs);
        for (int32_t k = 0; k < body->num_workers; ++k) {
            const worker_entry& e = body->worker_list[k];
            if (e.type == ENTRY_OUTPUT && !outputs[e.io_num]) outputs[e.io_num] = inst->value[k];
        }
        deliver(inst->parent, inst->call_entry, outputs);
        return inst->parent;
    }

    void run_all(worker_def* main_def) {
        start(main_def, nullptr, -1, {});
        model_call c{};
        while (queue.pop(&c)) run(c);
    }
};

TEST(one_thread_order, a_run_takes_its_calls_in_the_order_of_the_sectioned_queue) {
    test_world w = make_world();
    build_tree_program(w);
    std::vector<int32_t> expected;
    model_run model;
    model.builtins[def_named(w.prog, "Branch")] = [](const std::vector<int64_t>& in) {
        int64_t n = in[0];
        if (n >= TREE_LEAVES) return std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt, n};
        return std::vector<std::optional<int64_t>>{2 * n, 2 * n + 1, std::nullopt};
    };
    model.builtins[w.plus] = [](const std::vector<int64_t>& in) {
        return std::vector<std::optional<int64_t>>{in[0] + in[1]};
    };
    model.builtins[w.record] = [&](const std::vector<int64_t>& in) {
        expected.push_back(static_cast<int32_t>(in[0]));
        return std::vector<std::optional<int64_t>>{};
    };
    model.run_all(deflist_slot(w.prog->deflist, 0));
    // the leaves and the sum, with more calls waiting at once than one section holds
    ASSERT_EQ(expected.size(), static_cast<size_t>(TREE_LEAVES + 1));
    ASSERT_GT(model.queue.most_waiting, QUEUE_SECTION_SLOTS);

    run_main(w.prog, 1);
    EXPECT_EQ(take_recorded(), expected);
}

}  // namespace
