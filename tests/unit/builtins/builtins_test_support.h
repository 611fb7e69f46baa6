#pragma once
// A program filled by initpredefworkers and an exec_context whose instance runs a definition of that program, so
// the builtin functions can be called directly with a params array.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "values/company_ids.h"
#include "builtins/lists.h"
#include "builtins/registry.h"
#include "builtins/strings.h"
#include "engine/exec_context.h"
#include "engine/instance.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"

struct builtin_fixture : ::testing::Test {
    program* prog = nullptr;
    worker_def caller{};
    instance inst{};
    exec_context ctx{};

    void SetUp() override {
        // a program lives until the process ends; keeping every one reachable says so to the leak checker
        static auto* kept = new std::vector<program*>;
        prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
        kept->push_back(prog);
        initpredefworkers(prog);
        caller.program = prog;
        inst.def = &caller;
        ctx.instance = &inst;
        ctx.worker_num = 0;
    }

    // Owned datums of the builtin kinds.
    datum* whole(int32_t value) {
        datum* d = new_datum_by_id(WHOLE_NUMBER_ID, UNION_INTEGERS, 0, prog);
        d->c.integers.num_a = value;
        d->c.integers.num_b = 0;
        return d;
    }
    datum* real(double value) {
        datum* d = new_datum_by_id(REAL_NUMBER_ID, UNION_REAL, 0, prog);
        d->c.real = value;
        return d;
    }
    datum* yes_no(bool yes) {
        datum* d = new_datum_by_id(YES_NO_ID, UNION_INTEGERS, 0, prog);
        d->c.integers.num_a = yes ? 1 : 0;
        d->c.integers.num_b = 0;
        return d;
    }
    datum* str(const std::string& text) {
        return make_string(text.data(), static_cast<int32_t>(text.size()), prog);
    }
    // A List of Strings; an empty text in `items` stands for nothing special, it is the empty String.
    datum* list_of(std::initializer_list<std::string> items) {
        datum* params[2] = {new_list(prog), nullptr};
        for (const std::string& item : items) {
            params[1] = str(item);
            list_append(params, nullptr);
        }
        return params[0];
    }

    // Calls fn on the given inputs; returns the outputs (count slots) and stores the return code.
    std::vector<datum*> call(builtin_fn fn, std::initializer_list<datum*> inputs, int32_t outputs,
                             int32_t* code = nullptr) {
        datum* params[8] = {};
        int32_t i = 0;
        for (datum* d : inputs) params[i++] = d;
        int32_t rc = fn(params, &ctx);
        if (code) *code = rc;
        return std::vector<datum*>(params, params + outputs);
    }
    // The single output of fn, owned by the caller.
    datum* call1(builtin_fn fn, std::initializer_list<datum*> inputs) { return call(fn, inputs, 1)[0]; }
};

// Borrows s: all bytes of a String's text, zero bytes inside it included.
inline std::string text_of(const datum* s) {
    return std::string(static_cast<const char*>(s->c.generic.data), static_cast<size_t>(s->c.generic.len - 1));
}

inline const list_payload* list_of_datum(const datum* list) {
    return static_cast<const list_payload*>(list->c.generic.data);
}

// Borrows list: the texts of its String entries, "<empty>" for an empty entry.
inline std::vector<std::string> texts_of(const datum* list) {
    std::vector<std::string> out;
    const list_payload* p = list_of_datum(list);
    for (int32_t i = 0; i < p->num_entries; ++i) out.push_back(p->entries[i] ? text_of(p->entries[i]) : "<empty>");
    return out;
}

inline int32_t ref_count_of(const datum* d) { return d->ref_count.load(); }
