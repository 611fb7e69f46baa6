// Taking owned instances over (engine/sharing.h).
#include "engine/sharing.h"

#include "platform/thread.h"

namespace {

// Clears the marks of inst and of its callers up to the first shared one. Returns whether any was set.
bool clear_marks(instance* inst) {
    bool cleared = false;
    for (instance* p = inst; p && owned_by_maker(p); p = p->parent) {
        p->start_ticks_and_owned.fetch_and(~OWNED_BY_MAKER, std::memory_order_relaxed);
        cleared = true;
    }
    return cleared;
}

void pause_briefly() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// After cleared marks: waits until worker w's window is not one that may have read a mark before it was cleared.
void wait_out_window(window_cell& cell) {
    uint32_t seen = cell.count.load(std::memory_order_acquire);
    if ((seen & 1u) == 0) return;
    // a window lasts one call without its builtin calls: short, but it may end a long chain of instances
    for (int32_t spins = 0; cell.count.load(std::memory_order_acquire) == seen; ++spins) {
        if (spins < 1024) {
            pause_briefly();
        } else {
            platform_yield();
        }
    }
}

// The calling thread's window is closed, or the windows waited for are other threads'.
void wait_out_windows(engine_run* run, int32_t only) {
    platform_process_fence();
    for (int32_t w = 0; w < run->num_workers; ++w) {
        if ((only >= 0 && w != only) || &run->windows[w].count == my_thread.window) continue;
        wait_out_window(run->windows[w]);
    }
}

}  // namespace

void share_instance_slowly(instance* inst) {
    if (!clear_marks(inst)) return;
    // an owned instance exists only in a run whose workers have windows
    engine_run* run = active_run();
    if (run && run->windows) wait_out_windows(run, -1);
}

void share_callers_of_shared(instance* parent) {
    if (!parent || !owned_by_maker(parent)) return;
    // inside a window the owned callers are the calling thread's own: nobody else to wait for
    if (window_open()) {
        clear_marks(parent);
        return;
    }
    share_instance_slowly(parent);
}

void take_over_stolen(engine_run* run, int32_t victim, const queue_entry* taken, int32_t n) {
    bool cleared = false;
    for (int32_t i = 0; i < n; ++i) cleared |= clear_marks(taken[i].instance);
    if (cleared) wait_out_windows(run, victim);
}

bool owning_possible() {
    static const bool offered = platform_register_process_fence();
    return offered;
}
