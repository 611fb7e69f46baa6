// The worker threads and their ready queues, and the start and stop of the engine.
//
// Every worker thread owns a ready queue; calls added by threads outside the pool (listeners, windows, tests) go to
// one shared queue. A thread takes from its own queue first, then the shared one, then the oldest call of another
// thread's queue. With one worker thread its own queue is the shared one, so all calls pass through one queue.
#include "engine/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/instance.h"
#include "engine/profile.h"
#include "engine/side_threads.h"
#include "engine/stores.h"
#include "engine/trace_hook.h"
#include "model/program.h"
#include "platform/thread.h"
#include "runtime/pool.h"
#include "runtime/progress.h"
#include "runtime/random.h"
#include "runtime/report.h"
#include "runtime/thread_policy.h"
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
#include "engine/test_hooks.h"
#endif

std::atomic<int16_t> running{0};
std::atomic<int32_t> running_programs{1};

namespace {

// The queues and wake-up state of one start of the engine. A run is never freed: a thread that is still finishing
// a call after the engine stopped keeps using its own run, and calls left in its queues stay reachable.
// Every busy thread reads the first three fields on its hot path, and idle threads write the counters below as they
// look for work: each counter has a cache line of its own, or every look would cost the busy threads a miss.
struct engine_run {
    int32_t num_workers;
    ready_queue* queues;   // one per worker thread, then the shared one when there is more than one worker
    ready_queue* shared;   // where threads outside the pool add calls
    // Sleeping: a thread counts itself in, notes the wake count, looks at every queue and only then waits for the
    // count to move. Whoever adds work that a sleeper may have missed, or stops the engine, moves the count. No
    // sleeper resets anything another sleeper relies on, so no wake-up can be lost between two of them.
    alignas(64) std::atomic<int32_t> sleepers{0};  // threads that counted themselves in before their last look
    // A worker's call left over in its own queue is never lost: the worker itself comes back to it. Waking a
    // sleeper for it is only a way to share the work, and a costly one (a system call on the worker's path), so
    // it is skipped while a thread is looking for work or a woken one has not started looking yet.
    alignas(64) std::atomic<int32_t> looking{0};
    alignas(64) std::atomic<bool> wake_in_flight{false};
    alignas(64) std::mutex wake_mutex;  // this and what follows are touched only to sleep, wake and stop
    std::condition_variable wake_changed;
    uint64_t wake_count = 0;  // guarded by wake_mutex
    std::atomic<int32_t> created_alive{0};  // created threads that have not left their loops
    std::atomic<bool> stopped_by_fatal_error{false};
    std::mutex left_mutex;
    std::condition_variable left_changed;
};

std::atomic<engine_run*> current_run{nullptr};
// Created worker threads of every run that have not left their loops: one still stuck in a call of an earlier run
// (reading standard input) could touch values, so a new run keeps the one-thread policy off while any is alive.
std::atomic<int32_t> created_threads_alive{0};
std::mutex retired_mutex;
std::vector<engine_run*>& retired_runs() {
    static auto* runs = new std::vector<engine_run*>;
    return *runs;
}

// The calling thread's run and queue index while it is a worker thread of the pool.
thread_local engine_run* my_run = nullptr;
thread_local int32_t my_index = -1;
thread_local ready_queue* my_queue = nullptr;  // the queue the thread owns as a worker of my_run, or null

// A run that makes exactly one call ready while its thread's own queue is empty would push it and pop it straight
// back: that call is kept here instead and run next by the same thread, with no queue lock and no queue count. Open
// only while a worker loop runs a call, so a call is only ever kept for the loop that will run it.
// The call is kept as two variables, written and read a field at a time: copying the pair as one 16-byte value
// right after two narrower stores wrote it waits for them to reach the cache, a stall on every kept call.
thread_local bool next_call_open = false;
thread_local int32_t next_call_worker = -1;
thread_local instance* next_call_instance = nullptr;
// With several worker threads the order of calls is free, so a run always keeps one call it made ready and runs it
// next: the values it just wrote are still in this core's cache, and the tree of calls is walked depth first on
// each thread while the other threads take the oldest calls. After this many kept calls in a row the thread goes
// back to its queue when calls wait there, so that they are not held up by an endless chain (keeps_calls).
constexpr int32_t KEPT_CALLS_IN_A_ROW = 256;
thread_local int32_t kept_calls = 0;
// Calls kept because the thread's own queue was empty, each of which a push and a pop would have moved the queue's
// start on by one: the queue counts them in at the thread's next push into it (queue_push), so that the order
// stays exactly the queue's once more than a section's worth of calls wait and the ring's positions show.
thread_local int32_t passed_through = 0;

// How long interp_start waits for the created threads to leave once the engine stopped. A thread blocked in a
// call that never returns (reading standard input) must not keep the process from ending.
constexpr auto THREAD_LEAVE_WAIT = std::chrono::seconds(2);

constexpr int32_t STEAL_MAX = 16;
constexpr int32_t SPIN_ROUNDS = 4;
constexpr int32_t SPIN_PAUSES = 1024;

void pause_briefly() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

engine_run* new_run(int32_t workers) {
    auto* run = new engine_run;
    run->num_workers = workers;
    int32_t count = workers > 1 ? workers + 1 : 1;
    run->queues = new ready_queue[count];
    for (int32_t i = 0; i < count; ++i) queue_init(&run->queues[i]);
    run->shared = &run->queues[count - 1];
    std::lock_guard guard(retired_mutex);
    retired_runs().push_back(run);
    return run;
}

engine_run* active_run() { return my_run ? my_run : current_run.load(std::memory_order_acquire); }

// The queue the calling thread owns as a worker of run, or null.
ready_queue* owned_queue(engine_run* run) {
    return my_run == run && my_index >= 0 && my_index < run->num_workers ? &run->queues[my_index] : nullptr;
}

ready_queue* queue_for_adding(engine_run* run) {
    if (my_run == run && my_index >= 0) return &run->queues[my_index];
    return run->shared;
}

// New work wakes one sleeper; a stop wakes them all. A woken thread that finds more work than it takes wakes the
// next one in turn.
void wake_sleepers(engine_run* run, bool everyone = false) {
    {
        std::lock_guard guard(run->wake_mutex);
        run->wake_count++;
    }
    if (everyone) {
        run->wake_changed.notify_all();
    } else {
        run->wake_changed.notify_one();
    }
}

// For a call left over in the calling worker's own queue: whether a sleeper should be woken to share it.
bool worth_waking(engine_run* run) {
    return run->looking.load(std::memory_order_relaxed) == 0 &&
           !run->wake_in_flight.exchange(true, std::memory_order_relaxed);
}

// With several worker threads a call that only moves a value (a constant, a local, an input, an output) costs far
// less than a steal of it, and a thief that takes one goes on with the instance's next calls on its own core: a
// sequential recursion then hopped to another core at every level. Such calls wait here, seen by no other thread,
// and the worker runs them before its kept call. A full list sends the rest to the queue. Hiding them never holds
// one up behind a call that blocks (Get Input): a thread starts a call only once it holds no kept calls, and a
// call makes others ready only when it returns.
constexpr int32_t PRIVATE_CALLS = 32;
thread_local int32_t private_workers[PRIVATE_CALLS];  // two arrays, for the reason the kept call is two variables
thread_local instance* private_instances[PRIVATE_CALLS];
thread_local int32_t private_count = 0;

// Whether the worker may keep more calls for itself: a chain of kept calls gives way to the calls waiting in its
// queue now and then. Only the worker itself adds to its queue, so an empty one has nobody waiting there.
bool keeps_calls(ready_queue* own) {
    if (kept_calls < KEPT_CALLS_IN_A_ROW) return true;
    if (own->size.load(std::memory_order_relaxed) != 0) return false;
    kept_calls = 0;
    return true;
}

// With several threads: calls that only move a value go to the private list while it has room, the first other one
// becomes the kept call when there is none yet and held says the caller's count may go with it, and the rest go to
// the worker's own queue for the others to steal. The calls are already counted in inst.
void keep_or_offer(const int32_t* worker_nums, int32_t count, instance* inst, bool held, uint32_t moves_only,
                   engine_run* run, ready_queue* own) {
    constexpr int32_t MASK_BITS = 32;
    int32_t offered[MASK_BITS];
    int32_t n = 0;
    bool offered_any = false;
    for (int32_t i = 0; i < count; ++i) {
        bool moves = i < MASK_BITS && (moves_only >> i & 1u) != 0;
        if (moves && private_count < PRIVATE_CALLS) {
            private_workers[private_count] = worker_nums[i];
            private_instances[private_count++] = inst;
            continue;
        }
        if (held && !next_call_instance) {
            next_call_worker = worker_nums[i];
            next_call_instance = inst;
            continue;
        }
        if (n == MASK_BITS) {
            offered_any |= queue_push(own, offered, n, inst, &run->sleepers, 0);
            n = 0;
        }
        offered[n++] = worker_nums[i];
    }
    if (n > 0) offered_any |= queue_push(own, offered, n, inst, &run->sleepers, 0);
    if (offered_any && worth_waking(run)) wake_sleepers(run);
}

// push_calls when the call is not simply kept: out of line, so that the common case stays small.
[[gnu::noinline]] bool queue_calls(const int32_t* worker_nums, int32_t count, instance* inst, bool held,
                                   uint32_t moves_only) {
    engine_run* run = active_run();
    if (!run || count <= 0) return false;
    // the queued calls keep the instance alive: counted before they can be taken
    int32_t added = held ? count - 1 : count;
    if (added > 0) policy_add(inst->in_progress, added);
    ready_queue* own = my_queue;
    if (next_call_open && own && run->num_workers > 1 && keeps_calls(own)) {
        keep_or_offer(worker_nums, count, inst, held, moves_only, run, own);
        return true;
    }
    // A worker adding to its own queue runs the first entry itself next, so only a surplus wakes a sleeper; that
    // keeps a chain of calls on one thread instead of handing each call to a freshly woken one. Calls added from
    // outside the pool wake a sleeper as soon as they arrive.
    ready_queue* q = own ? own : run->shared;
    int32_t kept = q == own ? 1 : 0;
    if (queue_push(q, worker_nums, count, inst, &run->sleepers, kept, q == own ? &passed_through : nullptr) &&
        (q != own || worth_waking(run))) {
        wake_sleepers(run);
    }
    return true;
}

// held: the caller's own count of inst becomes the count of the first call. moves_only: bit i marks a call that
// only moves a value. Returns whether the calls were queued.
bool push_calls(const int32_t* worker_nums, int32_t count, instance* inst, bool held = false,
                uint32_t moves_only = 0) {
    // my_queue is the queue that owned_queue(active_run()) finds, kept at hand
    if (held && count == 1 && next_call_open && !next_call_instance && my_queue &&
        my_queue->size.load(std::memory_order_relaxed) == 0) {
        // the same call would be the next one taken from the queue; nobody sleeps for a call its owner runs
        next_call_worker = worker_nums[0];
        next_call_instance = inst;
        passed_through = (passed_through + 1) % QUEUE_SECTION_SLOTS;
        return true;
    }
    if (one_thread_policy() && my_queue && count > 0) {
        // nobody else can reach the queue: no lock, no sleeper to look for, no thread to share the calls with
        int32_t added = held ? count - 1 : count;
        if (added > 0) policy_add(inst->in_progress, added);
        queue_push_alone(my_queue, worker_nums, count, inst, &passed_through);
        return true;
    }
    return queue_calls(worker_nums, count, inst, held, moves_only);
}

bool take_from(ready_queue* q, queue_entry* out) {
    if (q->size.load(std::memory_order_relaxed) == 0) return false;
    return queue_pop(q, out);
}

// Takes the oldest calls of another worker's queue: about half of them, at most STEAL_MAX. The first is run now;
// the rest move to the thief's own queue, so that one steal feeds it for a while.
bool steal_from(engine_run* run, ready_queue* victim, ready_queue* own, queue_entry* out) {
    int32_t waiting = victim->size.load(std::memory_order_relaxed);
    if (waiting == 0) return false;
    int32_t want = own ? std::min(STEAL_MAX, (waiting + 1) / 2) : 1;
    queue_entry taken[STEAL_MAX];
    int32_t n = queue_pop_some(victim, taken, want);
    if (n == 0) return false;
    *out = taken[0];
    for (int32_t i = 1; i < n; ++i) {
        // they stay queued: the instances' counts do not change
        if (queue_push(own, &taken[i].worker_num, 1, taken[i].instance, &run->sleepers, 0) && worth_waking(run)) {
            wake_sleepers(run);
        }
    }
    return true;
}

// Own queue, then the shared one, then the other threads' queues from the next one on.
bool find_work(engine_run* run, queue_entry* out) {
    ready_queue* own = owned_queue(run);
    if (own && take_from(own, out)) return true;
    if (run->shared != own && take_from(run->shared, out)) return true;
    int32_t n = run->num_workers;
    int32_t first = my_index >= 0 ? my_index + 1 : 0;
    for (int32_t k = 0; k < n; ++k) {
        ready_queue* q = &run->queues[(first + k) % n];
        if (q != own && q != run->shared && steal_from(run, q, own, out)) return true;
    }
    return false;
}

bool any_work_unlocked(engine_run* run) {
    int32_t count = run->num_workers > 1 ? run->num_workers + 1 : 1;
    for (int32_t i = 0; i < count; ++i) {
        if (run->queues[i].size.load(std::memory_order_relaxed) > 0) return true;
    }
    return false;
}

// Looks at every queue under its lock; run after counting in as a sleeper.
bool any_work_locked(engine_run* run) {
    int32_t count = run->num_workers > 1 ? run->num_workers + 1 : 1;
    for (int32_t i = 0; i < count; ++i) {
        if (queue_has_entries(&run->queues[i])) return true;
    }
    return false;
}

bool engine_running() { return running.load(std::memory_order_seq_cst) != 0; }

#if defined(KAROVEL_TRACE) && KAROVEL_TRACE
// How long every worker thread must have slept, with nothing queued, before the trace decides that the program can
// make no more progress: a call that another thread ends (a listener's) may need a moment to arrive.
constexpr auto NO_PROGRESS_WAIT = std::chrono::milliseconds(300);
std::atomic<bool> no_progress_reported{false};

// The tracing build's sleep: when every worker thread sleeps, nothing is queued, nothing woke anyone for a while and
// no side thread can bring work, nothing will ever run again; the trace then reports what waits and stops the run.
void wait_or_find_no_progress(engine_run* run, std::unique_lock<std::mutex>& guard, uint64_t seen) {
    auto woken = [&] { return run->wake_count != seen || !engine_running(); };
    while (!run->wake_changed.wait_for(guard, NO_PROGRESS_WAIT, woken)) {
        // the queues' locks and the side threads' are never taken under the wake mutex
        guard.unlock();
        bool all_asleep = run->sleepers.load(std::memory_order_seq_cst) >= run->num_workers;
        if (all_asleep && !any_work_locked(run) && wait_for_side_threads(std::chrono::milliseconds(0)) &&
            !no_progress_reported.exchange(true)) {
            trace_engine_stuck();
        }
        guard.lock();
    }
}
#endif

// Sleeps until work may have arrived or the engine stopped.
void sleep_until_work(engine_run* run) {
    run->sleepers.fetch_add(1, std::memory_order_seq_cst);
    uint64_t seen;
    {
        std::lock_guard guard(run->wake_mutex);
        seen = run->wake_count;
    }
    // whoever adds to a queue after this look sees this thread counted in, and moves the count after `seen`
    if (engine_running() && !any_work_locked(run)) {
        std::unique_lock guard(run->wake_mutex);
#if defined(KAROVEL_TRACE) && KAROVEL_TRACE
        wait_or_find_no_progress(run, guard, seen);
#else
        run->wake_changed.wait(guard, [&] { return run->wake_count != seen || !engine_running(); });
#endif
    }
    run->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void wake_everyone() {
    engine_run* run = current_run.load(std::memory_order_acquire);
    if (run) wake_sleepers(run, true);
    if (my_run && my_run != run) wake_sleepers(my_run, true);
}

struct thread_start {
    engine_run* run;
    int32_t index;
};

void created_thread_main(void* raw) {
    thread_start start = *static_cast<thread_start*>(raw);
    delete static_cast<thread_start*>(raw);
    my_run = start.run;
    my_index = start.index;
    my_queue = my_index < my_run->num_workers ? &my_run->queues[my_index] : nullptr;
    passed_through = 0;
    worker_thread();
    created_threads_alive.fetch_sub(1, std::memory_order_acq_rel);
    engine_run* run = start.run;
    std::lock_guard guard(run->left_mutex);
    if (run->created_alive.fetch_sub(1, std::memory_order_acq_rel) == 1) run->left_changed.notify_all();
}

void start_threads(engine_run* run, int32_t count, int32_t first_index) {
    for (int32_t i = 0; i < count; ++i) {
        run->created_alive.fetch_add(1, std::memory_order_relaxed);
        created_threads_alive.fetch_add(1, std::memory_order_acq_rel);
        if (!platform_thread_start(created_thread_main, new thread_start{run, first_index + i})) {
            run->created_alive.fetch_sub(1, std::memory_order_relaxed);
            created_threads_alive.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
}

void wait_for_created_threads(engine_run* run) {
    std::unique_lock guard(run->left_mutex);
    run->left_changed.wait_for(guard, THREAD_LEAVE_WAIT,
                               [&] { return run->created_alive.load(std::memory_order_acquire) == 0; });
}

void become_worker(engine_run* run, int32_t index) {
    my_run = run;
    my_index = index;
    my_queue = run && index >= 0 && index < run->num_workers ? &run->queues[index] : nullptr;
    passed_through = 0;
}

void start_main(program* prog) {
    worker_def* main_def = deflist_slot(prog->deflist, 0);
    instance* main_instance = nullptr;
    if (def_in_use(main_def)) {
        main_instance = init_custom_worker(-1, nullptr, main_def, program_finished, nullptr, nullptr);
    }
    // without a Main instance nothing would ever be queued: the run ends as if Main had finished
    if (!main_instance) program_finished(nullptr, -1, nullptr, nullptr);
}

}  // namespace

int32_t threads_to_create(int32_t thread_count, int16_t run_on_caller) {
    int32_t total = thread_count > 0 ? thread_count : DEFAULT_THREAD_COUNT;
    return run_on_caller ? total - 1 : total;
}

int32_t interp_start(int32_t thread_count, int16_t run_on_caller, int32_t, char**, program* prog) {
    int32_t workers = thread_count > 0 ? thread_count : DEFAULT_THREAD_COUNT;
    print_progress("init_sync_primitives\n");
    engine_run* run = new_run(workers);
    current_run.store(run, std::memory_order_release);
    // The windowed build's window system runs a thread of its own, so it always shares its records.
    set_one_thread_policy(!KAROVEL_WINDOWED && workers == 1 && run_on_caller &&
                          created_threads_alive.load(std::memory_order_acquire) == 0);
    init_datum_pool();
    init_store_registry(prog);
    print_progress("make_lookup_arrays()\n");
    make_lookup_arrays(prog);
    clear_profiles(prog);
    seed_random(static_cast<uint32_t>(time(nullptr)));
    running_programs.store(1, std::memory_order_relaxed);
    running.store(1, std::memory_order_seq_cst);
    // the caller is worker 0 when it runs, so Main's first calls land in its own queue
    if (run_on_caller) become_worker(run, 0);
    start_main(prog);
    start_threads(run, threads_to_create(thread_count, run_on_caller), run_on_caller ? 1 : 0);
    if (!run_on_caller) return RUN_ENDED;
    worker_thread();
    wait_for_created_threads(run);
    // listeners close their sockets before the run ends; one stuck in a handler call is not waited for long
    wait_for_side_threads(std::chrono::duration_cast<std::chrono::milliseconds>(THREAD_LEAVE_WAIT));
    become_worker(nullptr, -1);
    set_one_thread_policy(false);
    if (!quiet_mode()) print_profile_table(prog);
    return run->stopped_by_fatal_error.load(std::memory_order_acquire) ? RUN_FATAL_ERROR : RUN_ENDED;
}

bool several_worker_threads() {
    engine_run* run = active_run();
    return run && run->num_workers > 1;
}

void add_queue(int32_t worker_num, instance* inst) { push_calls(&worker_num, 1, inst); }

void add_queue_batch(const int32_t* worker_nums, int32_t count, instance* inst, uint32_t moves_only) {
    push_calls(worker_nums, count, inst, false, moves_only);
}

bool add_queue_batch_held(const int32_t* worker_nums, int32_t count, instance* inst, uint32_t moves_only) {
    return push_calls(worker_nums, count, inst, true, moves_only);
}

// Looks for work a few times, pausing between looks, before going to sleep: work often arrives within a few
// microseconds, and a sleep and a wake-up cost far more. The looks are bounded, so an idle engine uses no CPU.
// They are few and far apart (a pause is some 25 ns here, so about 25 microseconds between looks): every look
// reads the other threads' queues, and a busy thread whose queue is read that often by idle ones runs a
// sequential recursion half as fast as it does alone.
bool find_work_soon(engine_run* run, queue_entry* out) {
    for (int32_t round = 0; round < SPIN_ROUNDS; ++round) {
        if (find_work(run, out)) return true;
        for (int32_t i = 0; i < SPIN_PAUSES; ++i) pause_briefly();
    }
    return false;
}

queue_entry get_queue() {
    engine_run* run = active_run();
    queue_entry e{-2, nullptr};
    if (!run) return e;
    bool slept = false;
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
static void leave_in_queue(int32_t worker_num, instance* inst) {
    engine_run* run = active_run();
    if (run) queue_push(queue_for_adding(run), &worker_num, 1, inst, nullptr, 0);
}

static void leave_kept_calls_in_queue() {
    while (private_count > 0) {
        --private_count;
        leave_in_queue(private_workers[private_count], private_instances[private_count]);
    }
    if (next_call_instance) leave_in_queue(next_call_worker, next_call_instance);
    next_call_instance = nullptr;
}

// The next call this thread kept for itself: a private one first, then the kept call.
static bool take_kept_call(int32_t* worker_num, instance** inst) {
    if (private_count > 0) {
        --private_count;
        *worker_num = private_workers[private_count];
        *inst = private_instances[private_count];
        return true;
    }
    if (!next_call_instance) return false;
    *worker_num = next_call_worker;
    *inst = next_call_instance;
    next_call_instance = nullptr;
    return true;
}

// Runs a call taken from a queue, then the calls it kept for this thread. After a stop the kept calls are left
// unrun, like the calls left in the queues.
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
static std::atomic<int64_t> call_budget{-1};
void set_call_budget(int64_t calls) { call_budget.store(calls, std::memory_order_relaxed); }
// Spends one call of the budget; false (and the engine stopped) once it is spent.
static bool within_call_budget() {
    if (call_budget.load(std::memory_order_relaxed) < 0) return true;
    if (call_budget.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
    call_budget.store(0, std::memory_order_relaxed);
    stop_running();
    return false;
}
#else
static bool within_call_budget() { return true; }
#endif

// An instance whose call failed fatally never finishes, and keeps what it holds. It stays reachable here for the
// rest of the process, whichever way its call was handed to the thread, instead of only by the queue slot it was
// taken from, if it was.
static void keep_stranded(instance* inst) {
    static auto* stranded = new std::vector<instance*>;
    static std::mutex stranded_mutex;
    std::lock_guard guard(stranded_mutex);
    stranded->push_back(inst);
}

static void run_call_and_successors(queue_entry first) {
    next_call_open = true;
    kept_calls = 0;
    int32_t worker_num = first.worker_num;
    instance* inst = first.instance;
    for (;;) {
        if (!within_call_budget()) {
            leave_in_queue(worker_num, inst);
            leave_kept_calls_in_queue();
            break;
        }
        int32_t result = process_worker(worker_num, inst);
        if (result == ENTRY_RUN_DONE) {
            cleanup_check(worker_num, inst);
        } else if (result < 0) {
            keep_stranded(inst);
        }
        if (take_kept_call(&worker_num, &inst)) {
            kept_calls++;
            if (!engine_running()) {
                leave_in_queue(worker_num, inst);
                leave_kept_calls_in_queue();
                break;
            }
            continue;
        }
        // the thread's own queue is where a look for work begins anyway: taken here, without that look's round
        queue_entry e;
        if (!my_queue || my_queue->size.load(std::memory_order_relaxed) == 0 || !engine_running() ||
            !queue_pop(my_queue, &e)) {
            break;
        }
        worker_num = e.worker_num;
        inst = e.instance;
        kept_calls = 0;
    }
    next_call_open = false;
}

void worker_thread() {
    for (;;) {
        queue_entry e = get_queue();
        if (e.worker_num < 0) break;
        run_call_and_successors(e);
    }
    release_constant_copies();
    flush_thread_profile();
    print_progress("thread end\n");
}

void program_finished(instance*, int32_t, instance*, void* data) {
    if (running_programs.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) stop_running();
    release_ref(static_cast<datum*>(data));
}

void program_started() { running_programs.fetch_add(1, std::memory_order_acq_rel); }

// The event stays open: closing it while threads wait on it would leave them waiting on freed memory.
void stop_engine() { stop_running(); }

void stop_after_fatal_error() {
    engine_run* run = active_run();
    if (run) run->stopped_by_fatal_error.store(true, std::memory_order_release);
    stop_running();
}

void stop_running() {
    running.store(0, std::memory_order_seq_cst);
    wake_everyone();
    wake_side_threads();
}

namespace {

// A fatal error anywhere stops the engine; the report lives below the engine, so the engine hands it the stop.
[[maybe_unused]] const bool fatal_stop_installed = (set_fatal_error_stop(stop_after_fatal_error), true);

}  // namespace

#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS

void prepare_engine_queues(int32_t threads) {
    engine_run* run = new_run(threads > 0 ? threads : 1);
    current_run.store(run, std::memory_order_release);
    become_worker(run, 0);
    running_programs.store(1, std::memory_order_relaxed);
    running.store(1, std::memory_order_seq_cst);
}

void retire_engine_run() {
    stop_running();
    // a run abandoned by an exception did not reach the end of interp_start, which leaves the policy
    set_one_thread_policy(false);
    private_count = 0;
    next_call_instance = nullptr;
    next_call_open = false;
    release_constant_copies();
    flush_thread_profile();
    engine_run* run = active_run();
    become_worker(nullptr, -1);
    if (!run || run->created_alive.load(std::memory_order_acquire) != 0 ||
        !wait_for_side_threads(std::chrono::milliseconds(0))) {
        return;
    }
    release_store_registry();
    {
        std::lock_guard guard(retired_mutex);
        std::vector<engine_run*>& runs = retired_runs();
        runs.erase(std::remove(runs.begin(), runs.end(), run), runs.end());
    }
    engine_run* expected = run;
    current_run.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    int32_t count = run->num_workers > 1 ? run->num_workers + 1 : 1;
    for (int32_t i = 0; i < count; ++i) queue_destroy(&run->queues[i]);
    delete[] run->queues;
    delete run;
}

void drain_ready_calls() {
    engine_run* run = active_run();
    if (!run) return;
    queue_entry e;
    while (engine_running() && find_work(run, &e)) {
        run_call_and_successors(e);
    }
    release_constant_copies();
}

#endif
