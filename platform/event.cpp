// The manual-reset event on a mutex and a condition variable.
#include "platform/event.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

struct platform_event {
    std::mutex mutex;
    std::condition_variable changed;
    bool is_set;
    // Counts the times the event went from reset to set. A waiter leaves once this moved, even when the event
    // was reset again before the waiter got the mutex back: a set followed at once by a reset still releases
    // every thread that was waiting when it was set.
    uint64_t set_count;
};

platform_event* platform_event_create(bool initially_set) {
    auto* ev = new (std::nothrow) platform_event;
    if (!ev) return nullptr;
    ev->is_set = initially_set;
    ev->set_count = 0;
    return ev;
}

void platform_event_set(platform_event* ev) {
    std::lock_guard<std::mutex> guard(ev->mutex);
    if (ev->is_set) return;
    ev->is_set = true;
    ev->set_count++;
    // notified under the mutex: a woken waiter may close the event as soon as it has the mutex back
    ev->changed.notify_all();
}

void platform_event_reset(platform_event* ev) {
    std::lock_guard<std::mutex> guard(ev->mutex);
    ev->is_set = false;
}

void platform_event_wait(platform_event* ev) {
    std::unique_lock<std::mutex> guard(ev->mutex);
    uint64_t seen = ev->set_count;
    ev->changed.wait(guard, [&] { return ev->is_set || ev->set_count != seen; });
}

void platform_event_close(platform_event* ev) { delete ev; }
