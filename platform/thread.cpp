// Threads, yielding and the performance counter on top of POSIX threads and the monotonic clock.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <new>

#include "platform/system_call.h"

namespace {

struct thread_start {
    platform_thread_fn fn;
    void* arg;
    bool widen;           // the thread started on a narrower set of processors: it takes `allowed` back first
    cpu_set_t allowed;
};

void* run_thread(void* raw) {
    thread_start start = *static_cast<thread_start*>(raw);
    delete static_cast<thread_start*>(raw);
    if (start.widen) pthread_setaffinity_np(pthread_self(), sizeof start.allowed, &start.allowed);
    start.fn(start.arg);
    return nullptr;
}

// Narrows a new thread's first placement to the processors the caller may use other than its own, when there are
// others: the system otherwise tends to queue a new thread behind its busy creator, where it waited some 3 to 6 ms
// for a time slice before another processor took it.
void start_away_from_caller(pthread_attr_t* attr, thread_start* start) {
    if (sched_getaffinity(0, sizeof start->allowed, &start->allowed) != 0) return;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &start->allowed) || CPU_COUNT(&start->allowed) < 2) return;
    cpu_set_t others = start->allowed;
    CPU_CLR(cpu, &others);
    start->widen = pthread_attr_setaffinity_np(attr, sizeof others, &others) == 0;
}

bool start_thread(platform_thread_fn fn, void* arg, bool away) {
    if (KAROVEL_FAILS(THREAD_START, EAGAIN)) return false;
    auto* start = new (std::nothrow) thread_start{fn, arg, false, {}};
    if (!start) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
    if (away) start_away_from_caller(&attr, start);
    // nobody joins these threads: they leave their loops when the engine stops
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int failed = pthread_create(&thread, &attr, run_thread, start);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        delete start;
        return false;
    }
    return true;
}

}  // namespace

bool platform_thread_start(platform_thread_fn fn, void* arg) { return start_thread(fn, arg, false); }

bool platform_thread_start_elsewhere(platform_thread_fn fn, void* arg) { return start_thread(fn, arg, true); }

void platform_yield() noexcept { sched_yield(); }

int64_t platform_perf_counter() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// the counter counts nanoseconds
int64_t platform_perf_frequency() noexcept { return 1000000000; }
