// The manual-reset event: set wakes every waiter and stays set, reset makes waits block again, and a wake-up is
// never lost between a consumer that resets and a producer that sets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace {

using namespace std::chrono_literals;

// Starts `count` threads that each wait once on ev and then count themselves in `woken`.
std::vector<std::thread> start_waiters(platform_event* ev, int count, std::atomic<int>& woken) {
    std::vector<std::thread> waiters;
    for (int i = 0; i < count; ++i) {
        waiters.emplace_back([ev, &woken] {
            platform_event_wait(ev);
            woken++;
        });
    }
    return waiters;
}

void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) t.join();
}

}  // namespace

TEST(event, set_event_lets_every_wait_through_until_reset) {
    platform_event* ev = platform_event_create(true);
    std::atomic<int> woken{0};
    auto waiters = start_waiters(ev, 4, woken);
    join_all(waiters);
    EXPECT_EQ(woken.load(), 4);
    platform_event_wait(ev);  // still set

    platform_event_reset(ev);
    auto blocked = start_waiters(ev, 3, woken);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(woken.load(), 4);
    platform_event_set(ev);
    join_all(blocked);
    EXPECT_EQ(woken.load(), 7);
    platform_event_close(ev);
}

TEST(event, set_then_reset_still_releases_the_waiters) {
    platform_event* ev = platform_event_create(false);
    std::atomic<int> woken{0};
    auto waiters = start_waiters(ev, 6, woken);
    std::this_thread::sleep_for(200ms);  // let them block
    platform_event_set(ev);
    platform_event_reset(ev);
    join_all(waiters);
    EXPECT_EQ(woken.load(), 6);
    platform_event_close(ev);
}

// The way idle worker threads use it: a consumer that finds nothing resets the event under the queue lock and
// waits; a producer pushes under the lock and then sets. Every item must be taken.
TEST(event, no_wake_up_is_lost_between_reset_and_set) {
    constexpr int ITEMS = 20000;
    constexpr int CONSUMERS = 3;
    platform_event* ev = platform_event_create(false);
    std::mutex queue_lock;
    std::deque<int> queue;
    std::atomic<int> taken{0};
    bool done = false;  // under queue_lock, like the queue
    std::vector<std::thread> consumers;
    for (int c = 0; c < CONSUMERS; ++c) {
        consumers.emplace_back([&] {
            for (;;) {
                {
                    std::lock_guard<std::mutex> guard(queue_lock);
                    if (!queue.empty()) {
                        queue.pop_front();
                        taken++;
                        continue;
                    }
                    if (done) return;
                    platform_event_reset(ev);
                }
                platform_event_wait(ev);
            }
        });
    }
    for (int i = 0; i < ITEMS; ++i) {
        {
            std::lock_guard<std::mutex> guard(queue_lock);
            queue.push_back(i);
        }
        platform_event_set(ev);
    }
    while (taken.load() < ITEMS) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        done = true;
    }
    platform_event_set(ev);
    join_all(consumers);
    EXPECT_EQ(taken.load(), ITEMS);
    platform_event_close(ev);
}
