// The queue policy: where a ready call goes and where a worker thread takes the next one from.
//
// With several worker threads every worker owns a deque (engine/work_deque.h), takes its newest call from it and
// steals the oldest of another's; calls added by threads outside the pool (listeners, windows, tests) go to one
// shared queue. A thread takes from its own deque first, then the shared queue, then the oldest calls of another
// thread's deque. With one worker thread its own queue is the shared one, so all calls pass through one queue.
// Before any queue come the calls a worker keeps for itself: the one call it runs next, and with several threads the
// private list of calls that only move a value. Under the one-thread policy nothing is kept: every call goes through
// the queue, whose push and pop are then a few instructions.
#include <algorithm>

#include "engine/instance.h"
#include "engine/scheduler.h"
#include "engine/scheduler_state.h"
#include "engine/sharing.h"
#include "runtime/thread_policy.h"

namespace {

// A thief takes half of what waits in the victim's deque, DEQUE_STEAL_MAX at most: each steal takes the instances of
// its calls and their callers over (marks cleared, a wait for the victim's window) and leaves them shared, on the
// slower ways of shared instances, so one steal should feed the thief for a long while. With 16 at most, Fib(30) on 8
// threads stole some 10,000 times; with half, a few hundred times.
constexpr int32_t STEAL_MAX = DEQUE_STEAL_MAX;
constexpr int32_t SPIN_ROUNDS = 4;
constexpr int32_t SPIN_PAUSES = 1024;

void pause_briefly() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Whether the calling thread is a worker of run: then it has its own queue (one worker) or deque (several).
bool works_for(engine_run* run) {
    return my_thread.run == run && my_thread.index >= 0 && my_thread.index < run->num_workers;
}

// The queue the calling thread owns as the one worker of run, or null.
ready_queue* owned_queue(engine_run* run) { return works_for(run) && !run->deques ? &run->queues[0] : nullptr; }

// The deque the calling thread owns as one of several workers of run, or null.
work_deque* owned_deque(engine_run* run) {
    return works_for(run) && run->deques ? &run->deques[my_thread.index] : nullptr;
}

// Pushes n calls of inst into the calling worker's deque. Inside a window the sleepers are looked for at the next
// take or builtin call (settle_offers); outside one the worker may be inside a builtin's call that blocks next.
void offer_to_own_deque(work_deque* d, const int32_t* worker_nums, int32_t n, instance* inst) {
    for (int32_t i = 0; i < n; ++i) deque_push(d, worker_nums[i], inst);
    my_thread.offers_unsettled = true;
    if (!window_open()) settle_offers();
}

// Whether the worker may keep more calls for itself: a chain of kept calls gives way to the calls waiting in its
// deque now and then. Only the worker itself adds to its deque, so an empty one has nobody waiting there.
bool keeps_calls(const work_deque* own) {
    if (my_thread.kept_calls < KEPT_CALLS_IN_A_ROW) return true;
    if (deque_size_hint(own) != 0) return false;
    my_thread.kept_calls = 0;
    return true;
}

// Keeps a call for the calling worker when it may: in the private list when it only moves a value and the list has
// room, else as the kept call when there is none yet and held says the caller's count may go with it.
bool keep_for_this_thread(int32_t worker_num, instance* inst, bool moves, bool held) {
    worker_thread_state& me = my_thread;
    if (moves && me.private_count < PRIVATE_CALLS) {
        me.private_workers[me.private_count] = worker_num;
        me.private_instances[me.private_count++] = inst;
        return true;
    }
    if (held && !me.next_call_instance) {
        me.next_call_worker = worker_num;
        me.next_call_instance = inst;
        return true;
    }
    return false;
}

// The bits of a batch's mask of calls that only move a value.
constexpr int32_t MASK_BITS = 32;

// keep_or_offer of the calls from the first that keep_for_this_thread did not keep: the ones not kept are gathered
// and offered together. Out of line, so that the common case, every call kept, needs no room for them.
[[gnu::noinline]] void offer_the_rest(const int32_t* worker_nums, int32_t count, instance* inst, bool held,
                                      uint32_t moves_only, work_deque* own) {
    int32_t offered[MASK_BITS];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        bool moves = i < MASK_BITS && (moves_only >> i & 1u) != 0;
        if (i > 0 && keep_for_this_thread(worker_nums[i], inst, moves, held)) continue;
        if (n == MASK_BITS) {
            offer_to_own_deque(own, offered, n, inst);
            n = 0;
        }
        offered[n++] = worker_nums[i];
    }
    if (n > 0) offer_to_own_deque(own, offered, n, inst);
}

// With several threads: the calls the worker may keep (keep_for_this_thread) stay with it, and the rest go to its
// own deque for the others to steal. The calls are already counted in inst.
void keep_or_offer(const int32_t* worker_nums, int32_t count, instance* inst, bool held, uint32_t moves_only,
                   work_deque* own) {
    for (int32_t i = 0; i < count; ++i) {
        bool moves = i < MASK_BITS && (moves_only >> i & 1u) != 0;
        if (!keep_for_this_thread(worker_nums[i], inst, moves, held)) {
            offer_the_rest(worker_nums + i, count - i, inst, held, i < MASK_BITS ? moves_only >> i : 0, own);
            return;
        }
    }
}

// queue_calls_shared when no call is kept: out of line, so that the common cases stay small.
[[gnu::noinline]] bool queue_calls(const int32_t* worker_nums, int32_t count, instance* inst, bool held) {
    engine_run* run = active_run();
    if (!run) return false;
    // the queued calls keep the instance alive: counted before they can be taken
    int32_t added = held ? count - 1 : count;
    if (added > 0) add_to_count(inst->in_progress, added, instance_alone(inst));
    // one of several workers: its deque, where the sleepers are looked for once the worker took a call back
    if (work_deque* d = my_thread.deque) {
        offer_to_own_deque(d, worker_nums, count, inst);
        return true;
    }
    ready_queue* own = my_thread.queue;
    // A worker adding to its own queue runs the first entry itself next, so only a surplus wakes a sleeper; that
    // keeps a chain of calls on one thread instead of handing each call to a freshly woken one. Calls added from
    // outside the pool wake a sleeper as soon as they arrive.
    ready_queue* q = own ? own : run->shared;
    int32_t kept = q == own ? 1 : 0;
    int32_t* passed_through = q == own ? &my_thread.passed_through : nullptr;
    if (queue_push(q, worker_nums, count, inst, &run->sleepers, kept, passed_through) &&
        (q != own || worth_waking(run))) {
        wake_sleepers(run);
    }
    return true;
}

}  // namespace

void wake_for_calls_left(engine_run* run) {
    if (deque_has_entries(my_thread.deque) && worth_waking(run)) wake_sleepers(run);
}

// held: the caller's own count of inst becomes the count of the first call. moves_only: bit i marks a call that
// only moves a value.
bool queue_calls_shared(const int32_t* worker_nums, int32_t count, instance* inst, bool held, uint32_t moves_only) {
    if (count <= 0) return false;
    worker_thread_state& me = my_thread;
    ready_queue* own = me.queue;
    // the keep limit is set only while a worker of several runs a chain of calls (its deque, next_call_open)
    if (me.kept_calls < me.keep_limit || (me.deque && me.next_call_open && keeps_calls(me.deque))) {
        // a worker of several threads running a call keeps what it may for itself and offers the rest
        int32_t added = held ? count - 1 : count;
        // the calls keep the instance alive: counted before another thread can take one
        if (added > 0) add_to_count(inst->in_progress, added, instance_alone(inst));
        keep_or_offer(worker_nums, count, inst, held, moves_only, me.deque);
        return true;
    }
    if (one_thread_policy() && own) {
        // the one-thread policy without a run's one queue (a test that sets up queues by hand): the same steps
        push_alone_counted(own, worker_nums, count, inst, held ? count - 1 : count);
        return true;
    }
    if (held && count == 1 && me.next_call_open && !me.next_call_instance && own && queue_size_hint(own) == 0) {
        // one worker: the same call would be the next one taken from the queue; nobody sleeps for a call its owner
        // runs
        me.next_call_worker = worker_nums[0];
        me.next_call_instance = inst;
        me.passed_through = (me.passed_through + 1) & (QUEUE_SECTION_SLOTS - 1);
        return true;
    }
    return queue_calls(worker_nums, count, inst, held);
}

namespace {

bool take_from(ready_queue* q, queue_entry* out) {
    if (queue_size_hint(q) == 0) return false;
    return queue_pop(q, out);
}

// Takes the oldest calls of another worker's deque: about half of them, at most STEAL_MAX. The first is run now;
// the rest move to the thief's own deque, so that one steal feeds it for a long while. Unless patient, a victim that
// does not respond (it lost its processor) is left alone: taking its instances over would wait until it is back.
bool steal_from(engine_run* run, int32_t victim_index, work_deque* own, queue_entry* out, bool patient) {
    work_deque* victim = &run->deques[victim_index];
    if (deque_size_hint(victim) == 0) return false;
    if (!patient && !worker_responds(run->windows[victim_index])) return false;
    queue_entry taken[STEAL_MAX];
    int32_t n = deque_steal(victim, taken, own ? STEAL_MAX : 1);
    if (n == 0) return false;
    // the victim owns the owned instances among them: they are shared before anything of them is touched here
    take_over_stolen(run, victim_index, taken, n);
    *out = taken[0];
    // they stay queued: the instances' counts do not change. The thief runs the first now, perhaps for long: the
    // sleepers are looked for at once.
    if (n > 1) {
        for (int32_t i = 1; i < n; ++i) deque_push(own, taken[i].worker_num, taken[i].instance);
        my_thread.offers_unsettled = true;
        settle_offers();
    }
    return true;
}

// Looks for work a few times, pausing between looks, before going to sleep: work often arrives within a few
// microseconds, and a sleep and a wake-up cost far more. The looks are bounded, so an idle engine uses no CPU.
// They are few and far apart (a pause is some 25 ns here, so about 25 microseconds between looks): every look
// reads the other threads' queues, and a busy thread whose queue is read that often by idle ones runs a
// sequential recursion half as fast as it does alone.
// Only the last look waits for a victim that lost its processor; the earlier ones try the others.
bool find_work_soon(engine_run* run, queue_entry* out) {
    for (int32_t round = 0; round < SPIN_ROUNDS; ++round) {
        if (find_work(run, out, round == SPIN_ROUNDS - 1)) return true;
        for (int32_t i = 0; i < SPIN_PAUSES; ++i) pause_briefly();
    }
    return false;
}

}  // namespace

// Own queue or deque, then the shared queue, then the other threads' deques from the next one on.
bool find_work(engine_run* run, queue_entry* out, bool patient) {
    ready_queue* own = owned_queue(run);
    if (own && take_from(own, out)) return true;
    work_deque* own_deque = owned_deque(run);
    if (own_deque && take_from_own_deque(out)) return true;
    if (run->shared != own && take_from(run->shared, out)) return true;
    if (!run->deques) return false;
    int32_t n = run->num_workers;
    int32_t first = my_thread.index >= 0 ? my_thread.index + 1 : 0;
    for (int32_t k = 0; k < n; ++k) {
        int32_t victim = (first + k) % n;
        if (&run->deques[victim] != own_deque && steal_from(run, victim, own_deque, out, patient)) return true;
    }
    return false;
}

bool several_worker_threads() {
    engine_run* run = active_run();
    return run && run->num_workers > 1;
}

bool calls_waiting() {
    engine_run* run = active_run();
    return run && (my_thread.next_call_instance || any_work_unlocked(run));
}

void add_queue(int32_t worker_num, instance* inst) { add_queue_batch(&worker_num, 1, inst); }

queue_entry get_queue() {
    engine_run* run = active_run();
    queue_entry e{-2, nullptr};
    if (!run) return e;
    bool slept = false;
    // before counting itself in as looking, which keeps it from waking anyone
    if (my_thread.offers_unsettled) settle_offers();
    while (engine_running()) {
        run->looking.fetch_add(1, std::memory_order_relaxed);
        run->wake_in_flight.store(false, std::memory_order_relaxed);
        bool found = slept ? find_work(run, &e) : find_work_soon(run, &e);
        run->looking.fetch_sub(1, std::memory_order_relaxed);
        if (found) {
            // one sleeper is woken per surplus; pass the wake on while work is left over
            if (slept && run->sleepers.load(std::memory_order_relaxed) > 0 && any_work_unlocked(run) &&
                worth_waking(run)) {
                wake_sleepers(run);
            }
            return e;
        }
        sleep_until_work(run);
        slept = true;
    }
    return queue_entry{-2, nullptr};
}

// The calls kept for this thread when the engine stopped: they stay unrun in the queue, like the calls already there,
// so that their instances stay reachable.
void leave_in_queue(int32_t worker_num, instance* inst) {
    engine_run* run = active_run();
    if (!run) return;
    if (work_deque* d = owned_deque(run)) {
        deque_push(d, worker_num, inst);
    } else {
        queue_push(works_for(run) ? &run->queues[0] : run->shared, &worker_num, 1, inst, nullptr, 0);
    }
}

void leave_kept_calls_in_queue() {
    while (my_thread.private_count > 0) {
        int32_t last = --my_thread.private_count;
        leave_in_queue(my_thread.private_workers[last], my_thread.private_instances[last]);
    }
    if (my_thread.next_call_instance) leave_in_queue(my_thread.next_call_worker, my_thread.next_call_instance);
    my_thread.next_call_instance = nullptr;
}
