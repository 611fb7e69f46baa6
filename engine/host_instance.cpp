// Host instances: the callers of handler workers started from outside the worker threads.
#include "engine/host_instance.h"

#include <new>

#include "engine/instance.h"

namespace {

// Far from 0 and from overflow: each finished handler takes one, and the hold is raised again before each call.
constexpr int32_t HOST_HOLD = 1 << 30;

}  // namespace

void init_host_instance(instance* host, worker_def* def) {
    new (host) instance{};
    host->def = def;
    host->callback = nullptr;
    host->callback_data = nullptr;
    host->parent = nullptr;
    host->worker_num = -1;
    host->transaction_link = nullptr;
    host->start_ticks_and_owned.store(0, std::memory_order_relaxed);
    host->layout = nullptr;
    hold_host_instance(host);
}

void hold_host_instance(instance* host) { host->in_progress.store(HOST_HOLD, std::memory_order_relaxed); }

bool is_host_instance(const instance* inst) { return inst && !inst->layout; }
