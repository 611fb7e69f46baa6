#pragma once
// A program with the builtins, global stores made by Init Store, and workers whose bodies hold global entries, so
// transactions can be built, read, written and committed without running the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "values/company_ids.h"
#include "builtins/core.h"
#include "builtins/dictionaries.h"
#include "builtins/registry.h"
#include "builtins/strings.h"
#include "engine/exec_context.h"
#include "engine/instance.h"
#include "engine/stores.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"

struct stores_fixture : ::testing::Test {
    program* prog = nullptr;
    worker_def host{};
    instance host_inst{};
    exec_context ctx{};

    void SetUp() override {
        static auto* kept = new std::vector<program*>;  // programs live until the process ends
        prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
        kept->push_back(prog);
        initpredefworkers(prog);
        init_store_registry(prog);
        host.program = prog;
        host_inst.def = &host;
        ctx.instance = &host_inst;
    }

    datum* str(const std::string& text) { return make_string(text.data(), static_cast<int32_t>(text.size()), prog); }
    datum* whole(int32_t v) {
        datum* d = new_datum_by_id(WHOLE_NUMBER_ID, UNION_INTEGERS, 0, prog);
        d->c.integers.num_a = v;
        d->c.integers.num_b = 0;
        return d;
    }

    void init_store(const std::string& name) {
        datum* params[1] = {str(name)};
        ASSERT_EQ(builtin_init_store(params, &ctx), 0);
    }
    // The store's current variables (borrowed).
    datum* variables_of(const std::string& name) {
        datum* params[2] = {add_ref(store_registry), str(name)};
        kvl_dict_index(params, nullptr);
        datum* vars = static_cast<global_store_payload*>(params[0]->c.generic.data)->variables;
        release_ref(params[0]);
        return vars;
    }
    // A variable's number in the store as committed, or -1 when it holds none.
    int32_t committed(const std::string& store, const std::string& variable) {
        datum* params[2] = {add_ref(variables_of(store)), str(variable)};
        kvl_dict_index(params, nullptr);
        int32_t v = params[0] ? params[0]->c.integers.num_a : -1;
        release_ref(params[0]);
        return v;
    }

    // A custom worker using the stores, with one global entry per name: "S::v" or "::v" read, with "<<" after
    // them written (the "<<" is not part of the entry's text).
    worker_def* worker(const char* name, std::initializer_list<const char*> uses,
                       std::initializer_list<std::string> entries) {
        worker_def* def = create_worker(prog, name, 0, 0, TYPE_CUSTOM);
        def->num_uses = static_cast<int32_t>(uses.size());
        def->uses = new char*[uses.size()];
        int32_t i = 0;
        for (const char* u : uses) def->uses[i++] = strdup(u);
        for (const std::string& e : entries) {
            bool is_set = e.size() > 2 && e.compare(e.size() - 2, 2, "<<") == 0;
            std::string text = is_set ? e.substr(0, e.size() - 2) : e;
            int32_t index = is_set ? add_global_set(def, text.c_str(), 0, 0) : add_global_get(def, text.c_str(), 0, 0);
            EXPECT_GE(index, 0);
        }
        return def;
    }
    // An instance record of def with its transaction built (or not, when a store is missing).
    instance* begin(worker_def* def, int32_t attempt = 0) {
        auto* inst = new instance{};
        inst->def = def;
        inst->worker_num = -1;
        if (!build_transaction_attempt(inst, attempt)) {
            delete inst;
            return nullptr;
        }
        return inst;
    }
    // Ends inst's transaction without a retry; true when committed.
    bool end(instance* inst) {
        bool ok = commit_transaction(inst);
        free_transaction(own_transaction(inst));
        delete inst;
        return ok;
    }
    // The number read by entry k of inst, or -1 when the read failed.
    int32_t read(instance* inst, int32_t k) {
        datum* v = nullptr;
        if (read_global(inst, k, &v) != 0) return -1;
        int32_t n = v->c.integers.num_a;
        release_ref(v);
        return n;
    }
    void write(instance* inst, int32_t k, int32_t n) { ASSERT_EQ(write_global(inst, k, whole(n)), 0); }
    // Commits the values of the named variables of one store through a worker of its own.
    void put(const char* store, std::initializer_list<std::pair<std::string, int32_t>> values) {
        for (const auto& [name, v] : values) {
            std::string text = std::string(store) + "::" + name + "<<";
            worker_def* def = worker("Put", {store}, {text});
            instance* inst = begin(def);
            write(inst, 0, v);
            ASSERT_TRUE(end(inst));
        }
    }
};
