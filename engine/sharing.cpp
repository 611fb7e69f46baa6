// Taking owned instances over (engine/sharing.h).
#include "engine/sharing.h"

#include "platform/thread.h"

namespace {

void pause_briefly() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Spins a little, then yields: what is waited for takes a microsecond or two, unless its thread lost its processor,
// which a thread spinning here may be keeping from it.
void wait_a_little(int32_t spins) {
    if (spins < 64) {
        pause_briefly();
    } else {
        platform_yield();
    }
}

// The instances of a take-over: the ones whose marks the calling thread cleared, and another thread's take-over of
// one of them that is still under way. Which windows are waited out: those of the run's workers, or only one.
struct take_over {
    // a steal takes up to half a queue section of calls, whose instances mostly share their callers
    static constexpr int32_t MAX_CLEARED = 256;
    take_over(engine_run* of_run, int32_t only_worker) : run(of_run), only(only_worker) {}
    engine_run* run;
    int32_t only;
    instance* cleared[MAX_CLEARED];
    int32_t count = 0;
    instance* under_way = nullptr;
};

void finish_take_over(take_over& t);

// Whether t itself marked inst. The calls stolen at once are mostly the pending calls of one path of the victim's
// tree, so their chains of callers meet at instances this same take-over marked a moment ago, most recently first.
bool marked_by(const take_over& t, const instance* inst) {
    for (int32_t i = t.count - 1; i >= 0; --i) {
        if (t.cleared[i] == inst) return true;
    }
    return false;
}

// Marks inst and its callers up to the first shared one as taken over, noting them in t.
void clear_marks(instance* inst, take_over& t) {
    for (instance* p = inst; p; p = p->parent) {
        // a full list is finished first: every instance marked here is let go by its own take-over
        if (t.count == take_over::MAX_CLEARED) finish_take_over(t);
        int64_t word = p->start_ticks_and_owned.load(std::memory_order_relaxed);
        for (;;) {
            if ((word & OWNED_BY_MAKER) == 0) {
                // shared already, marked by t (which covers the callers above, as it went on up from there), or
                // another thread's take-over under way (which covers them too, and is waited for)
                if ((word & TAKE_OVER_UNDER_WAY) && !marked_by(t, p)) t.under_way = p;
                return;
            }
            int64_t taken = (word & ~OWNED_BY_MAKER) | TAKE_OVER_UNDER_WAY;
            // seq_cst: against the maker's window count, as its window reads the mark after its count (see below)
            if (p->start_ticks_and_owned.compare_exchange_weak(word, taken, std::memory_order_seq_cst)) break;
        }
        t.cleared[t.count++] = p;
    }
}

// After cleared marks: waits until the worker's window is not one that may have read a mark before it was cleared.
// The mark was cleared and the count opening a window was stored in one order that both threads see (seq_cst): an
// even count read here means the maker's next window reads the cleared mark.
void wait_out_window(window_cell& cell) {
    uint32_t seen = cell.count.load(std::memory_order_seq_cst);
    if ((seen & 1u) == 0) return;
    cell.taker_waits.store(true, std::memory_order_relaxed);
    for (int32_t spins = 0; cell.count.load(std::memory_order_acquire) == seen; ++spins) wait_a_little(spins);
}

// A worker whose window stays open while a taker asks it to close it has lost its processor (the machine runs more
// threads than it has cores): a take-over of its instances would wait until it gets one back, for a time slice or
// more, with the stolen calls held up all that while. Asked, a running worker closes its window after the call it
// is running, a microsecond or so; this gives it some six times that (256 pauses of some 25 ns).
constexpr int32_t RESPONSIVE_PAUSES = 256;

}  // namespace

bool worker_responds(window_cell& cell) {
    uint32_t seen = cell.count.load(std::memory_order_relaxed);
    if ((seen & 1u) == 0) return true;
    cell.taker_waits.store(true, std::memory_order_relaxed);
    for (int32_t i = 0; i < RESPONSIVE_PAUSES; ++i) {
        if (cell.count.load(std::memory_order_relaxed) != seen) return true;
        pause_briefly();
    }
    return false;
}

namespace {

// Ends the take-over t and empties it: waits out the windows (never the calling thread's own), then says the
// instances are shared, then waits for the other thread's take-over. A thread never waits for another while
// instances it marked are under way, so no two wait for each other.
void finish_take_over(take_over& t) {
    engine_run* run = t.run;
    if (t.count > 0) {
        for (int32_t w = 0; run && run->windows && w < run->num_workers; ++w) {
            if ((t.only >= 0 && w != t.only) || &run->windows[w].count == my_thread.window) continue;
            wait_out_window(run->windows[w]);
        }
        // release: a thread that sees the bit cleared sees what the maker did plainly, through the waits above
        for (int32_t i = 0; i < t.count; ++i) {
            t.cleared[i]->start_ticks_and_owned.fetch_and(~TAKE_OVER_UNDER_WAY, std::memory_order_release);
        }
        t.count = 0;
    }
    instance* other = t.under_way;
    t.under_way = nullptr;
    if (!other) return;
    for (int32_t spins = 0; other->start_ticks_and_owned.load(std::memory_order_acquire) & TAKE_OVER_UNDER_WAY;
         ++spins) {
        wait_a_little(spins);
    }
}

}  // namespace

void share_instance_slowly(instance* inst) {
    take_over t(active_run(), -1);
    clear_marks(inst, t);
    finish_take_over(t);
}

void share_owned_callers(instance* parent) {
    if (!window_open()) {
        share_instance_slowly(parent);
        return;
    }
    // inside a window the owned callers are the calling thread's own: nobody else to wait for
    for (instance* p = parent; p && owned_by_maker(p); p = p->parent) {
        p->start_ticks_and_owned.fetch_and(~OWNED_BY_MAKER, std::memory_order_relaxed);
    }
}

void take_over_stolen(engine_run* run, int32_t victim, const queue_entry* taken, int32_t n) {
    take_over t(run, victim);
    for (int32_t i = 0; i < n; ++i) {
        instance* inst = taken[i].instance;
        int64_t word = inst->start_ticks_and_owned.load(std::memory_order_acquire);
        if ((word & (OWNED_BY_MAKER | TAKE_OVER_UNDER_WAY)) == 0) continue;
        // one other thread's take-over is waited for at a time
        if (t.under_way) finish_take_over(t);
        clear_marks(inst, t);
    }
    finish_take_over(t);
}
