// A worker's own deque: the owner takes its newest calls back without a lock, thieves take the oldest; and a sleeper
// is woken for the calls a worker offered in its window once the worker settles them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/scheduler.h"
#include "engine/scheduler_state.h"
#include "engine/sharing.h"
#include "engine/test_hooks.h"
#include "engine/work_deque.h"

namespace {

struct deque_fixture : testing::Test {
    work_deque* d = new work_deque;
    void SetUp() override { deque_init(d); }
    void TearDown() override {
        deque_destroy(d);
        delete d;
    }
    void push(int32_t w) { deque_push(d, w, nullptr); }
    int32_t take() {
        queue_entry e{-1, nullptr};
        return deque_take(d, &e) ? e.worker_num : -1;
    }
    std::vector<int32_t> steal(int32_t max) {
        queue_entry out[DEQUE_STEAL_MAX];
        int32_t n = deque_steal(d, out, max);
        std::vector<int32_t> taken;
        for (int32_t i = 0; i < n; ++i) taken.push_back(out[i].worker_num);
        return taken;
    }
};

TEST_F(deque_fixture, the_owner_takes_the_newest_and_a_thief_half_of_the_oldest) {
    EXPECT_EQ(take(), -1);
    EXPECT_TRUE(steal(DEQUE_STEAL_MAX).empty());
    for (int32_t w = 0; w < 7; ++w) push(w);
    EXPECT_EQ(take(), 6);
    // six wait: a thief takes three, oldest first; of three left, two; the owner the last
    EXPECT_EQ(steal(DEQUE_STEAL_MAX), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(steal(1), (std::vector<int32_t>{3}));
    EXPECT_EQ(steal(DEQUE_STEAL_MAX), (std::vector<int32_t>{4}));
    EXPECT_EQ(take(), 5);
    EXPECT_EQ(take(), -1);
    EXPECT_EQ(deque_size_hint(d), 0);
    EXPECT_FALSE(deque_has_entries(d));
    // an empty take leaves the deque as it was
    push(9);
    EXPECT_TRUE(deque_has_entries(d));
    EXPECT_EQ(steal(DEQUE_STEAL_MAX), (std::vector<int32_t>{9}));
}

TEST_F(deque_fixture, the_ring_grows_with_the_entries_in_place_across_its_end) {
    // move the ring's start near its end first, so that the entries wrap when it grows
    for (int32_t round = 0; round < 4; ++round) {
        for (int32_t w = 0; w < 200; ++w) push(w);
        while (!steal(DEQUE_STEAL_MAX).empty()) {
        }
    }
    ASSERT_EQ(d->mask + 1, DEQUE_FIRST_SLOTS);
    constexpr int32_t MANY = 5 * DEQUE_FIRST_SLOTS;
    for (int32_t w = 0; w < MANY; ++w) push(w);
    EXPECT_GT(d->mask + 1, MANY);
    EXPECT_EQ(steal(DEQUE_STEAL_MAX).front(), 0);
    for (int32_t w = MANY - 1; w >= DEQUE_STEAL_MAX; --w) ASSERT_EQ(take(), w);
    EXPECT_EQ(take(), -1);
}

// The owner pushes and takes back bursts of one to three calls, the most racy case (thieves and the owner reaching
// for the last entries), and now and then a long run that grows the ring, while the other threads steal. Every call
// is taken exactly once.
class deque_race : public testing::TestWithParam<int32_t> {};

TEST_P(deque_race, owner_and_thieves_take_every_call_exactly_once) {
    const int32_t threads = GetParam();
    constexpr int32_t CALLS = 200000;
    auto* d = new work_deque;
    deque_init(d);
    std::vector<std::atomic<int32_t>> taken(CALLS);
    std::atomic<bool> done{false};
    auto note = [&](const queue_entry& e) { taken[static_cast<size_t>(e.worker_num)].fetch_add(1); };
    std::vector<std::thread> thieves;
    for (int32_t t = 1; t < threads; ++t) {
        thieves.emplace_back([&, t] {
            queue_entry out[DEQUE_STEAL_MAX];
            // every other thief takes one call at a time, as a thread without a deque of its own does
            int32_t max = t % 2 == 0 ? 1 : DEQUE_STEAL_MAX;
            for (;;) {
                bool finished = done.load();
                int32_t n = deque_steal(d, out, max);
                for (int32_t i = 0; i < n; ++i) note(out[i]);
                if (n == 0 && finished) return;
            }
        });
    }
    int32_t next = 0;
    while (next < CALLS) {
        int32_t burst = next % 1000 == 0 ? 3000 : 1 + next % 3;
        for (int32_t i = 0; i < burst && next < CALLS; ++i) deque_push(d, next++, nullptr);
        queue_entry e;
        for (int32_t i = 0; i < burst && deque_take(d, &e); ++i) note(e);
    }
    done.store(true);
    for (std::thread& t : thieves) t.join();
    queue_entry e;
    while (deque_take(d, &e)) note(e);
    int32_t wrong = 0;
    for (int32_t w = 0; w < CALLS; ++w) {
        if (taken[static_cast<size_t>(w)].load() != 1 && wrong++ < 5) {
            ADD_FAILURE() << "call " << w << " taken " << taken[static_cast<size_t>(w)].load() << " times";
        }
    }
    EXPECT_EQ(wrong, 0);
    deque_destroy(d);
    delete d;
}

INSTANTIATE_TEST_SUITE_P(threads, deque_race, testing::Values(2, 4, 8));

// Waits up to two seconds for flag; whether it was set.
bool becomes_true(const std::atomic<bool>& flag) {
    for (int32_t i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

int32_t a_builtin(datum**, exec_context*) { return 0; }

void take_one_back() {
    queue_entry e;
    ASSERT_TRUE(take_from_own_deque(&e));
    EXPECT_EQ(e.worker_num, 2);
}
void call_a_builtin() { call_builtin_function(a_builtin, nullptr, nullptr); }

struct settle_case {
    const char* name;
    void (*settle)();
};

// A worker offers calls in its window while another thread sleeps: the push alone does not look for sleepers, so the
// sleeper must be woken when the worker settles them (its next take, or before a builtin's call), and it steals one.
TEST(offered_calls, wake_a_sleeper_once_the_worker_settles_them) {
    const settle_case cases[] = {{"take", take_one_back}, {"builtin call", call_a_builtin}};
    for (const settle_case& c : cases) {
        prepare_engine_queues(2);
        engine_run* run = current_run.load();
        instance inst{};
        std::atomic<bool> woken{false};
        queue_entry got{-1, nullptr};
        std::thread sleeper([&] {
            got = get_queue();
            woken.store(true);
        });
        while (run->sleepers.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        open_window();
        const int32_t calls[] = {1, 2};
        offer_owned_call(&calls[0], &inst, true);
        offer_owned_call(&calls[1], &inst, true);
        c.settle();
        EXPECT_TRUE(becomes_true(woken)) << c.name;
        close_window();
        if (!woken.load()) stop_engine();
        sleeper.join();
        EXPECT_EQ(got.worker_num, 1) << c.name;
        EXPECT_EQ(got.instance, &inst) << c.name;
        retire_engine_run();
    }
}

}  // namespace
