// The one way out of the process for errors found while a program is loaded.
#include "model/load_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<load_exit_hook> exit_hook{nullptr};
}

void end_load(int status) {
    fflush(stdout);
    if (load_exit_hook hook = exit_hook.load(std::memory_order_acquire)) hook(status);
    // a hook that returns normally still ends the process: callers rely on never coming back
    exit(status);
}

void set_load_exit_hook(load_exit_hook hook) { exit_hook.store(hook, std::memory_order_release); }
