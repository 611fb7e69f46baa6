#pragma once
// Programs for the model tests. A program is never freed while the process runs, so the tests keep every one they
// make reachable from here instead.
#include <vector>

#include "model/program.h"
#include "model/worker_def.h"

// Never destroyed, so that what it holds is still reachable when the leak checker looks at exit.
inline std::vector<void*>& kept_alive() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}

inline void keep_alive(void* record) { kept_alive().push_back(record); }

inline program* test_program(int32_t company_capacity = PROGRAM_COMPANY_CAPACITY) {
    program* prog = new_program(DEFLIST_BLOCK_SLOTS, company_capacity);
    keep_alive(prog);
    return prog;
}

// A custom worker with an empty body.
inline worker_def* custom_def(program* prog, const char* name) { return create_worker(prog, name, 0, 0, TYPE_CUSTOM); }

inline custom_worker* body(worker_def* def) { return def->implementation.body; }

inline worker_entry& entry(worker_def* def, int32_t index) { return body(def)->worker_list[index]; }
