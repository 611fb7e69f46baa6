// Detached threads, and the performance counter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"

namespace {

struct start_record {
    std::atomic<int> runs{0};
    platform_event* done = nullptr;
};

void count_run(void* arg) {
    auto* record = static_cast<start_record*>(arg);
    if (++record->runs == 8) platform_event_set(record->done);
}

}  // namespace

TEST(thread, started_threads_run_with_their_argument) {
    start_record record;
    record.done = platform_event_create(false);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(platform_thread_start(count_run, &record));
    platform_event_wait(record.done);
    EXPECT_EQ(record.runs.load(), 8);
    // closing right away is safe: the setter is done with the event once a waiter has returned
    platform_event_close(record.done);
}

TEST(thread, performance_counter_is_monotonic_in_nanoseconds) {
    EXPECT_EQ(platform_perf_frequency(), 1000000000);
    int64_t before = platform_perf_counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t after = platform_perf_counter();
    EXPECT_GE(after - before, 20 * 1000000);
    platform_yield();
    EXPECT_GE(platform_perf_counter(), after);
}
