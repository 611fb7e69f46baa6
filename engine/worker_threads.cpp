// The worker threads: the start and stop of the engine, each thread's loop, and how an idle thread sleeps and is
// woken. Where a thread finds its next call is the queue policy's (engine/queue_policy.cpp).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/constant_copies.h"
#include "engine/instance.h"
#include "engine/profile.h"
#include "engine/scheduler.h"
#include "engine/scheduler_state.h"
#include "engine/sharing.h"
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

std::atomic<engine_run*> current_run{nullptr};
std::atomic<ready_queue*> lone_queue{nullptr};

thread_local constinit worker_thread_state my_thread;

namespace {

// Created worker threads of every run that have not left their loops: one still stuck in a call of an earlier run
// (reading standard input) could touch values, so a new run keeps the one-thread policy off while any is alive.
std::atomic<int32_t> created_threads_alive{0};
std::mutex retired_mutex;
std::vector<engine_run*>& retired_runs() {
    static auto* runs = new std::vector<engine_run*>;
    return *runs;
}

// How long interp_start waits for the created threads to leave once the engine stopped. A thread blocked in a
// call that never returns (reading standard input) must not keep the process from ending.
constexpr auto THREAD_LEAVE_WAIT = std::chrono::seconds(2);

engine_run* new_run(int32_t workers) {
    auto* run = new engine_run;
    run->num_workers = workers;
    // one worker's own queue is the shared one
    run->queues = new ready_queue[1];
    queue_init(&run->queues[0]);
    run->shared = &run->queues[0];
    run->deques = nullptr;
    if (workers > 1) {
        run->deques = new work_deque[static_cast<size_t>(workers)];
        for (int32_t i = 0; i < workers; ++i) deque_init(&run->deques[i]);
    }
    run->windows = new window_cell[static_cast<size_t>(workers)];
    std::lock_guard guard(retired_mutex);
    retired_runs().push_back(run);
    return run;
}

}  // namespace

void wake_sleepers(engine_run* run, bool everyone) {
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

bool worth_waking(engine_run* run) {
    return run->looking.load(std::memory_order_relaxed) == 0 &&
           !run->wake_in_flight.exchange(true, std::memory_order_relaxed);
}

bool any_work_unlocked(engine_run* run) {
    if (queue_size_hint(run->shared) > 0) return true;
    for (int32_t i = 0; run->deques && i < run->num_workers; ++i) {
        if (deque_size_hint(&run->deques[i]) > 0) return true;
    }
    return false;
}

// run after counting in as a sleeper
bool any_work_locked(engine_run* run) {
    if (queue_has_entries(run->shared)) return true;
    for (int32_t i = 0; run->deques && i < run->num_workers; ++i) {
        if (deque_has_entries(&run->deques[i])) return true;
    }
    return false;
}

namespace {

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
            !no_progress_reported.exchange(true, std::memory_order_relaxed)) {
            trace_engine_stuck();
        }
        guard.lock();
    }
}
#endif

}  // namespace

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

namespace {

void wake_everyone() {
    engine_run* run = current_run.load(std::memory_order_acquire);
    if (run) wake_sleepers(run, true);
    if (my_thread.run && my_thread.run != run) wake_sleepers(my_thread.run, true);
}

void become_worker(engine_run* run, int32_t index) {
    my_thread.run = run;
    my_thread.index = index;
    bool worker = run && index >= 0 && index < run->num_workers;
    my_thread.queue = worker && !run->deques ? &run->queues[0] : nullptr;
    my_thread.deque = worker && run->deques ? &run->deques[index] : nullptr;
    my_thread.offers_unsettled = false;
    my_thread.keep_limit = 0;
    my_thread.window = worker && run->windows ? &run->windows[index].count : nullptr;
    my_thread.taker_waits = my_thread.window ? &run->windows[index].taker_waits : nullptr;
    my_thread.window_count = my_thread.window ? my_thread.window->load(std::memory_order_relaxed) : 0;
    my_thread.passed_through = 0;
}

struct thread_start {
    engine_run* run;
    int32_t index;
    int32_t then_start;  // threads the new thread starts, index + 1 on, before it looks for work
};

void start_threads(engine_run* run, int32_t count, int32_t first_index);

void created_thread_main(void* raw) {
    thread_start start = *static_cast<thread_start*>(raw);
    delete static_cast<thread_start*>(raw);
    become_worker(start.run, start.index);
    start_threads(start.run, start.then_start, start.index + 1);
    worker_thread();
    created_threads_alive.fetch_sub(1, std::memory_order_acq_rel);
    engine_run* run = start.run;
    std::lock_guard guard(run->left_mutex);
    if (run->created_alive.fetch_sub(1, std::memory_order_acq_rel) == 1) run->left_changed.notify_all();
}

// Counted alive before it starts: a thread that starts others stays counted until it has. When it cannot start,
// the caller starts the ones it would have started, so a failed start costs one thread, not a group.
void start_worker_thread(engine_run* run, int32_t index, int32_t then_start) {
    run->created_alive.fetch_add(1, std::memory_order_relaxed);
    created_threads_alive.fetch_add(1, std::memory_order_acq_rel);
    auto* start = new thread_start{run, index, then_start};
    if (!platform_thread_start_elsewhere(created_thread_main, start)) {
        delete start;
        run->created_alive.fetch_sub(1, std::memory_order_relaxed);
        created_threads_alive.fetch_sub(1, std::memory_order_acq_rel);
        start_threads(run, then_start, index + 1);
    }
}

// Starts the threads first_index .. first_index + count - 1: each one started starts about half of those after it
// in turn, so that they come up side by side. On a loaded machine a thread start can take a few hundred
// microseconds, and one thread starting seven in a row took 2 to 9 ms of a run of Fib(27) of 40 ms.
void start_threads(engine_run* run, int32_t count, int32_t first_index) {
    while (count > 0) {
        int32_t theirs = (count - 1) / 2;
        start_worker_thread(run, first_index, theirs);
        first_index += 1 + theirs;
        count -= 1 + theirs;
    }
}

void wait_for_created_threads(engine_run* run) {
    std::unique_lock guard(run->left_mutex);
    run->left_changed.wait_for(guard, THREAD_LEAVE_WAIT,
                               [&] { return run->created_alive.load(std::memory_order_acquire) == 0; });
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
    lone_queue.store(one_thread_policy() ? &run->queues[0] : nullptr, std::memory_order_relaxed);
    init_datum_pool();
    init_store_registry(prog);
    print_progress("make_lookup_arrays()\n");
    make_lookup_arrays(prog);
    clear_profiles(prog);
    seed_random(static_cast<uint32_t>(time(nullptr)));
    running_programs.store(1, std::memory_order_relaxed);
    running.store(1, std::memory_order_seq_cst);
    alone_run_goes_on.store(one_thread_policy(), std::memory_order_seq_cst);
    // the caller is worker 0 when it runs, so Main's first calls land in its own queue
    if (run_on_caller) become_worker(run, 0);
    start_main(prog);
    // The caller holds Main's first calls: it starts one thread, which starts the others while the caller runs them.
    int32_t to_create = threads_to_create(thread_count, run_on_caller);
    if (to_create > 0) start_worker_thread(run, run_on_caller ? 1 : 0, to_create - 1);
    if (!run_on_caller) return RUN_ENDED;
    worker_thread();
    wait_for_created_threads(run);
    // listeners close their sockets before the run ends; one stuck in a handler call is not waited for long
    wait_for_side_threads(std::chrono::duration_cast<std::chrono::milliseconds>(THREAD_LEAVE_WAIT));
    become_worker(nullptr, -1);
    set_one_thread_policy(false);
    lone_queue.store(nullptr, std::memory_order_relaxed);
    if (!quiet_mode()) print_profile_table(prog);
    return run->stopped_by_fatal_error.load(std::memory_order_acquire) ? RUN_FATAL_ERROR : RUN_ENDED;
}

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
bool spend_call_budget_on(int32_t worker_num, instance* inst) {
    if (within_call_budget()) return true;
    leave_in_queue(worker_num, inst);
    return false;
}
static bool call_budget_in_use() { return call_budget.load(std::memory_order_relaxed) >= 0; }
#else
static bool within_call_budget() { return true; }
static bool call_budget_in_use() { return false; }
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

static void run_one_call(int32_t worker_num, instance* inst) {
    int32_t result = process_worker(worker_num, inst);
    if (result == ENTRY_RUN_DONE) {
        cleanup_check_of_run(inst);
    } else if (result < 0) {
        keep_stranded(inst);
    }
}

// With several threads a chain of calls runs in a window (engine/sharing.h). A thread taking one of this thread's
// instances over asks for it to close, and it is closed and opened again before the next call: the taker waits for
// the call that is running, no more.
static void run_one_call_in_window(int32_t worker_num, instance* inst) {
    let_a_waiting_taker_go();
    run_one_call(worker_num, inst);
}

// Under the one-thread policy: runs a call, then the calls of the thread's queue in its order, with nothing kept
// aside, until the queue is empty or the engine stops. Only a call can stop the engine or end the policy (by
// starting a side thread), so one flag that either clears is looked at after each call; once the policy ended the
// queue needs its lock, and the caller goes on from there. A budget of calls (the fuzz target's) is spent a call at
// a time by the same loop.
static void run_calls_alone(queue_entry e) {
    if (instance* failed = run_ready_alone(my_thread.queue, e)) keep_stranded(failed);
}

// Runs a call taken from a queue, then the calls it kept for this thread: the calls of owned instances by
// run_owned_calls, in one loop beside their run, the others one at a time. After a stop the kept calls are left
// unrun, like the calls left in the queues.
static void run_call_and_successors(queue_entry first) {
    if (one_thread_policy() && my_thread.queue) return run_calls_alone(first);
    queue_entry e = first;
    my_thread.next_call_open = true;
    my_thread.keep_limit = my_thread.deque ? KEPT_CALLS_IN_A_ROW : 0;
    my_thread.kept_calls = 0;
    // a budget of calls is spent a call at a time
    bool chains = !call_budget_in_use();
    open_window();
    for (;;) {
        if (!within_call_budget()) {
            leave_in_queue(e.worker_num, e.instance);
            leave_kept_calls_in_queue();
            break;
        }
        bool took;
        if (owned_by_maker(e.instance)) {
            instance* failed = run_owned_calls(&e, chains);
            if (failed) keep_stranded(failed);
            // it counted the kept call it took; it takes none after a failure or without a chain; a call it left
            // unrun because a taker took its instance over comes back too
            took = e.worker_num >= 0;
            if (!took && (failed || !chains) && take_kept_call(&e.worker_num, &e.instance)) {
                took = true;
                my_thread.kept_calls++;
            }
        } else {
            run_one_call_in_window(e.worker_num, e.instance);
            took = take_kept_call(&e.worker_num, &e.instance);
            if (took) my_thread.kept_calls++;
        }
        if (took) {
            if (!engine_running()) {
                leave_in_queue(e.worker_num, e.instance);
                leave_kept_calls_in_queue();
                break;
            }
            continue;
        }
        // the thread's own queue is where a look for work begins anyway: taken here, without that look's round
        if (my_thread.deque) {
            if (!engine_running() || !take_from_own_deque(&e)) break;
        } else if (!my_thread.queue || queue_size_hint(my_thread.queue) == 0 || !engine_running() ||
                   !queue_pop(my_thread.queue, &e)) {
            break;
        }
        my_thread.kept_calls = 0;
    }
    close_window();
    my_thread.next_call_open = false;
    my_thread.keep_limit = 0;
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
    alone_run_goes_on.store(false, std::memory_order_seq_cst);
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
    // the records are shared, whatever an earlier test chose
    set_one_thread_policy(false);
    lone_queue.store(nullptr, std::memory_order_relaxed);
    become_worker(run, 0);
    running_programs.store(1, std::memory_order_relaxed);
    running.store(1, std::memory_order_seq_cst);
}

void prepare_engine_queues_alone() {
    prepare_engine_queues(1);
    set_one_thread_policy(true);
    lone_queue.store(&current_run.load(std::memory_order_relaxed)->queues[0], std::memory_order_relaxed);
}

void retire_engine_run() {
    stop_running();
    // a run abandoned by an exception did not reach the end of interp_start, which leaves the policy
    set_one_thread_policy(false);
    lone_queue.store(nullptr, std::memory_order_relaxed);
    my_thread.private_count = 0;
    my_thread.next_call_instance = nullptr;
    my_thread.next_call_open = false;
    my_thread.keep_limit = 0;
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
    queue_destroy(&run->queues[0]);
    delete[] run->queues;
    for (int32_t i = 0; run->deques && i < run->num_workers; ++i) deque_destroy(&run->deques[i]);
    delete[] run->deques;
    delete[] run->windows;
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
