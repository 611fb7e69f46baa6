// Taking an instance over from the worker that owns it: the marks of the instance and its owned callers go, and the
// taker waits until the owner's window closes, so that it sees what the owner wrote plainly inside that window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/instance.h"
#include "engine/queue.h"
#include "engine/scheduler_state.h"
#include "engine/sharing.h"
#include "engine/test_hooks.h"

namespace {

constexpr int64_t TICKS = 12345;

// A chain of instance records, leaf first: the leaf and its parent owned by the calling worker, the top shared.
struct chain {
    instance records[3]{};
    chain() {
        records[0].parent = &records[1];
        records[1].parent = &records[2];
        for (instance& r : records) r.start_ticks_and_owned.store(TICKS | OWNED_BY_MAKER, std::memory_order_relaxed);
        records[2].start_ticks_and_owned.store(TICKS, std::memory_order_relaxed);
    }
    instance* leaf() { return &records[0]; }
};

int64_t word_of(const instance& inst) { return inst.start_ticks_and_owned.load(std::memory_order_relaxed); }

// How another thread takes the leaf over: by stealing its call from worker 0's queue, or as a side thread does
// before it finishes one of its calls.
void steal_the_call(instance* leaf) {
    queue_entry taken{-1, nullptr};
    ASSERT_TRUE(find_work(current_run.load(), &taken));
    EXPECT_EQ(taken.instance, leaf);
}
void share_from_aside(instance* leaf) { share_instance(leaf); }

struct take_over_case {
    const char* name;
    void (*take_over)(instance* leaf);
};

TEST(sharing, a_take_over_waits_for_the_owners_window_and_sees_what_it_wrote) {
    const take_over_case cases[] = {{"steal", steal_the_call}, {"side thread", share_from_aside}};
    for (const take_over_case& c : cases) {
        prepare_engine_queues(2);
        chain ch;
        int32_t entry = 3;
        queue_push(&current_run.load()->queues[0], &entry, 1, ch.leaf(), nullptr, 0);
        open_window();
        int32_t written_in_window = 0;  // plain, as the owner's slots are
        std::atomic<bool> taken_over{false};
        int32_t seen = -1;
        std::thread taker([&] {
            c.take_over(ch.leaf());
            seen = written_in_window;
            taken_over.store(true);
        });
        // the taker clears the marks at once, then waits for the window
        while (word_of(ch.records[0]) & OWNED_BY_MAKER) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(taken_over.load()) << c.name;
        EXPECT_NE(word_of(ch.records[0]) & TAKE_OVER_UNDER_WAY, 0) << c.name;
        written_in_window = 42;
        close_window();
        taker.join();
        EXPECT_EQ(seen, 42) << c.name;
        for (const instance& r : ch.records) EXPECT_EQ(word_of(r), TICKS) << c.name;
        EXPECT_EQ(instance_start_ticks(ch.leaf()), TICKS) << c.name;
        retire_engine_run();
    }
}

TEST(sharing, an_owned_instance_is_taken_over_at_once_while_its_owner_is_out_of_its_window) {
    prepare_engine_queues(2);
    chain ch;
    std::thread taker([&] { share_instance(ch.leaf()); });
    taker.join();
    for (const instance& r : ch.records) EXPECT_EQ(word_of(r), TICKS);
    retire_engine_run();
}

}  // namespace
