// The list of side threads, guarded by one mutex that a stop also holds while it wakes them.
#include "engine/side_threads.h"

#include <condition_variable>
#include <mutex>

#include "engine/scheduler.h"
#include "runtime/thread_policy.h"

namespace {

struct side_thread_list {
    std::mutex mutex;
    std::condition_variable emptied;
    side_thread* first = nullptr;
};

side_thread_list& side_threads() {
    static auto* list = new side_thread_list;  // never destroyed: threads may leave while the process ends
    return *list;
}

}  // namespace

bool side_thread_join(side_thread* t) {
    side_thread_list& list = side_threads();
    std::lock_guard guard(list.mutex);
    // a stop clears running before it takes the mutex: a thread that joins after its wake sees it cleared here
    if (running.load(std::memory_order_seq_cst) == 0) return false;
    // called by the thread that runs the engine, before it starts t's thread: from now on records are shared
    ready_queue* lone = queue_of_one_thread();
    set_one_thread_policy(false);
    if (lone) queue_note_full(lone);
    t->next = list.first;
    list.first = t;
    return true;
}

void side_thread_leave(side_thread* t) {
    side_thread_list& list = side_threads();
    std::lock_guard guard(list.mutex);
    for (side_thread** link = &list.first; *link; link = &(*link)->next) {
        if (*link == t) {
            *link = t->next;
            break;
        }
    }
    if (!list.first) list.emptied.notify_all();
}

void wake_side_threads() {
    side_thread_list& list = side_threads();
    std::lock_guard guard(list.mutex);
    for (side_thread** link = &list.first; *link;) {
        side_thread* t = *link;
        if (t->wake(t->arg)) {
            *link = t->next;
        } else {
            link = &t->next;
        }
    }
    if (!list.first) list.emptied.notify_all();
}

bool side_threads_running() {
    side_thread_list& list = side_threads();
    std::lock_guard guard(list.mutex);
    return list.first != nullptr;
}

bool wait_for_side_threads(std::chrono::milliseconds limit) {
    side_thread_list& list = side_threads();
    std::unique_lock guard(list.mutex);
    return list.emptied.wait_for(guard, limit, [&] { return list.first == nullptr; });
}
