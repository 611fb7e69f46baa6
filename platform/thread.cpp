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
};

void* run_thread(void* raw) {
    thread_start start = *static_cast<thread_start*>(raw);
    delete static_cast<thread_start*>(raw);
    start.fn(start.arg);
    return nullptr;
}

}  // namespace

bool platform_thread_start(platform_thread_fn fn, void* arg) {
    if (KAROVEL_FAILS(THREAD_START, EAGAIN)) return false;
    auto* start = new (std::nothrow) thread_start{fn, arg};
    if (!start) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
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

void platform_yield() noexcept { sched_yield(); }

int64_t platform_perf_counter() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// the counter counts nanoseconds
int64_t platform_perf_frequency() noexcept { return 1000000000; }
