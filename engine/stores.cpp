// Placeholder until global stores are built: every store is missing and every access is fatal.
#include "engine/stores.h"

#include <cstdio>

#include "engine/instance.h"
#include "engine/report.h"
#include "model/worker_def.h"
#include "runtime/datum.h"

datum* store_registry = nullptr;
spin_lock global_store_lock{};

void init_store_registry(program*) {}

bool build_transaction(instance* inst) {
    std::printf("Error: Global store %s is not initialized\n", inst->def->uses[0]);
    return false;
}

void keep_saved_inputs(instance*, datum** params, int32_t count) {
    for (int32_t i = 0; i < count; ++i) release_ref(params[i]);
}

bool finish_transaction(instance*) { return false; }

int32_t read_global(instance*, int32_t, datum** value) {
    *value = nullptr;
    return fatal_error_printed(-1, "Error: global stores are not available yet\n");
}

int32_t write_global(instance*, int32_t, datum* value) {
    release_ref(value);
    return fatal_error_printed(-1, "Error: global stores are not available yet\n");
}
