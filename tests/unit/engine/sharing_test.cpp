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
        deque_push(&current_run.load()->deques[0], entry, ch.leaf());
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

// Waits up to two seconds for flag; whether it was set.
bool becomes_true(const std::atomic<bool>& flag) {
    for (int32_t i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

// A thief takes the pending calls of one path of the victim's tree at once, oldest first, so each chain of callers
// meets the instances marked for the calls before it. Those are its own marks, not another take-over under way:
// it waits out the victim's window once for all of them, and a victim that opens its next window has not to close
// that one too before the thief goes on.
TEST(sharing, a_steal_of_the_calls_of_one_path_waits_out_the_victims_window_once) {
    prepare_engine_queues(2);
    engine_run* run = current_run.load();
    instance records[4]{};
    for (int32_t i = 0; i < 3; ++i) {
        records[i].parent = &records[i + 1];
        records[i].start_ticks_and_owned.store(TICKS | OWNED_BY_MAKER, std::memory_order_relaxed);
    }
    records[3].start_ticks_and_owned.store(TICKS, std::memory_order_relaxed);
    const queue_entry stolen[] = {{5, &records[2]}, {6, &records[1]}, {7, &records[0]}};
    open_window();
    std::atomic<bool> taken_over{false};
    std::thread thief([&] {
        take_over_stolen(run, 0, stolen, 3);
        taken_over.store(true);
    });
    ASSERT_TRUE(becomes_true(run->windows[0].taker_waits));
    close_window();
    open_window();
    EXPECT_TRUE(becomes_true(taken_over));
    close_window();
    thief.join();
    for (const instance& r : records) EXPECT_EQ(word_of(r), TICKS);
    retire_engine_run();
}

// A thief asks a victim in a window whether it runs: the victim closes that window between two calls when asked,
// and one that does not within a few microseconds has lost its processor. Out of a window it needs no asking.
TEST(sharing, a_worker_in_a_window_closes_it_between_calls_when_a_thief_asks_and_responds_so) {
    prepare_engine_queues(2);
    window_cell& cell = current_run.load()->windows[0];
    EXPECT_TRUE(worker_responds(cell));
    EXPECT_FALSE(cell.taker_waits.load());
    open_window();
    uint32_t opened = cell.count.load();
    let_a_waiting_taker_go();
    EXPECT_EQ(cell.count.load(), opened) << "nobody asked";
    EXPECT_FALSE(worker_responds(cell)) << "the victim ran no call meanwhile";
    EXPECT_TRUE(cell.taker_waits.load());
    let_a_waiting_taker_go();
    EXPECT_EQ(cell.count.load(), opened + 2) << "closed and opened again";
    EXPECT_TRUE(window_open());
    EXPECT_FALSE(cell.taker_waits.load());
    close_window();
    retire_engine_run();
}

// A taker clears an owned instance's mark and asks its owner to close its window; the owner, about to run a call of
// it, lets the taker go between two calls. The mark it read before belongs to the closed window: read again in the
// new one, the call goes back to the caller to be run the shared way instead of by plain stores beside the taker.
TEST(sharing, an_owned_call_whose_instance_a_waiting_taker_took_over_is_handed_back_unrun) {
    prepare_engine_queues(2);
    window_cell& cell = current_run.load()->windows[0];
    chain ch;
    open_window();
    std::thread taker([&] { share_instance(ch.leaf()); });
    ASSERT_TRUE(becomes_true(cell.taker_waits));
    ASSERT_EQ(word_of(ch.records[0]) & OWNED_BY_MAKER, 0);
    // the record has no layout: a run of its call would not come back
    queue_entry next{3, ch.leaf()};
    EXPECT_EQ(run_owned_calls(&next, true), nullptr);
    EXPECT_EQ(next.worker_num, 3);
    EXPECT_EQ(next.instance, ch.leaf());
    EXPECT_TRUE(window_open());
    taker.join();
    close_window();
    for (const instance& r : ch.records) EXPECT_EQ(word_of(r), TICKS);
    retire_engine_run();
}

}  // namespace
