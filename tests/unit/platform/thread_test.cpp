// Detached threads, and the performance counter.
#include <gtest/gtest.h>

#include <sched.h>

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

struct placement_record {
    cpu_set_t allowed;
    bool read = false;
    platform_event* done = nullptr;
};

void note_placement(void* arg) {
    auto* record = static_cast<placement_record*>(arg);
    CPU_ZERO(&record->allowed);
    record->read = sched_getaffinity(0, sizeof record->allowed, &record->allowed) == 0;
    platform_event_set(record->done);
}

}  // namespace

// A thread started away from its caller may then run wherever the caller may: on all of the caller's processors,
// and also when the caller has only one (where "elsewhere" is nowhere).
TEST(thread, thread_started_elsewhere_runs_where_its_caller_may) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    for (const cpu_set_t* caller : {&before, &one}) {
        ASSERT_EQ(sched_setaffinity(0, sizeof *caller, caller), 0);
        placement_record record;
        record.done = platform_event_create(false);
        ASSERT_TRUE(platform_thread_start_elsewhere(note_placement, &record));
        platform_event_wait(record.done);
        platform_event_close(record.done);
        ASSERT_TRUE(record.read);
        EXPECT_TRUE(CPU_EQUAL(&record.allowed, caller)) << "processors: " << CPU_COUNT(&record.allowed);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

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
