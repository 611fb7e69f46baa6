// The sectioned ring of the ready queue, on its own.
#include <gtest/gtest.h>

#include <vector>

#include "engine/queue.h"

namespace {

struct queue_fixture : testing::Test {
    ready_queue* q = new ready_queue;
    void SetUp() override { queue_init(q); }
    void TearDown() override {
        queue_destroy(q);
        delete q;
    }
    void push(int32_t w) { queue_push(q, &w, 1, nullptr, nullptr, 0); }
    int32_t pop() {
        queue_entry e{-1, nullptr};
        return queue_pop(q, &e) ? e.worker_num : -1;
    }
};

TEST_F(queue_fixture, the_513th_call_runs_first_then_the_full_section_in_slot_order) {
    for (int32_t w = 0; w <= QUEUE_SECTION_SLOTS; ++w) push(w);
    ASSERT_NE(q->current_section, &q->first_section);
    EXPECT_EQ(pop(), QUEUE_SECTION_SLOTS);
    EXPECT_EQ(queue_size(q), QUEUE_SECTION_SLOTS);
    // the next take leaves the emptied section for the full one below it
    EXPECT_EQ(pop(), 0);
    EXPECT_EQ(q->current_section, &q->first_section);
    for (int32_t w = 1; w < QUEUE_SECTION_SLOTS; ++w) ASSERT_EQ(pop(), w);
    EXPECT_EQ(pop(), -1);
    EXPECT_EQ(queue_size(q), 0);
}

TEST_F(queue_fixture, entries_of_one_section_leave_in_order_across_the_ring_end) {
    for (int32_t w = 0; w < 300; ++w) push(w);
    for (int32_t w = 0; w < 300; ++w) ASSERT_EQ(pop(), w);
    // start is now 300: the next 400 wrap around the ring's end
    for (int32_t w = 0; w < 400; ++w) push(1000 + w);
    EXPECT_EQ(q->current_section, &q->first_section);
    for (int32_t w = 0; w < 400; ++w) ASSERT_EQ(pop(), 1000 + w);
}

TEST_F(queue_fixture, at_most_one_spare_section_is_kept_and_freed_only_when_the_current_one_empties_again) {
    // three sections: first (full), second (full), third (1 entry)
    for (int32_t w = 0; w < 2 * QUEUE_SECTION_SLOTS + 1; ++w) push(w);
    queue_section* second = q->first_section.next_section;
    queue_section* third = second->next_section;
    ASSERT_EQ(q->current_section, third);

    EXPECT_EQ(pop(), 2 * QUEUE_SECTION_SLOTS);
    // the emptied third section takes the next push again, from its first slot, as the spare above the second would
    push(7);
    EXPECT_EQ(q->current_section, third);
    EXPECT_EQ(q->start, 0);
    EXPECT_EQ(pop(), 7);

    // the next take goes down to the second and keeps the third as the spare above it
    EXPECT_EQ(pop(), QUEUE_SECTION_SLOTS);
    EXPECT_EQ(q->current_section, second);
    EXPECT_EQ(second->next_section, third);

    // filling the second again reuses the spare instead of allocating
    push(8);
    push(9);
    EXPECT_EQ(q->current_section, third);
    EXPECT_EQ(pop(), 9);
    EXPECT_EQ(pop(), 8);

    // draining the second drops the spare above it and keeps the second as the new spare
    for (int32_t w = 1; w < QUEUE_SECTION_SLOTS; ++w) ASSERT_EQ(pop(), QUEUE_SECTION_SLOTS + w);
    EXPECT_EQ(pop(), 0);
    EXPECT_EQ(q->current_section, &q->first_section);
    EXPECT_EQ(q->first_section.next_section, second);
    EXPECT_EQ(second->next_section, nullptr);

    // the bottom section has nothing below it: emptying it keeps the spare
    for (int32_t w = 1; w < QUEUE_SECTION_SLOTS; ++w) ASSERT_EQ(pop(), w);
    EXPECT_EQ(pop(), -1);
    EXPECT_EQ(q->first_section.next_section, second);
}

TEST_F(queue_fixture, a_push_asks_for_a_wake_up_only_for_a_sleeper_and_work_beyond_what_the_adder_keeps) {
    std::atomic<int32_t> sleepers{0};
    int32_t ws[3] = {1, 2, 3};
    EXPECT_FALSE(queue_push(q, ws, 3, nullptr, &sleepers, 0));  // nobody sleeps
    while (pop() >= 0) {
    }
    sleepers = 1;
    EXPECT_TRUE(queue_push(q, ws, 1, nullptr, &sleepers, 0));   // from outside: the first entry wakes
    EXPECT_FALSE(queue_push(q, ws, 1, nullptr, &sleepers, 0));  // the queue was not empty
    while (pop() >= 0) {
    }
    EXPECT_FALSE(queue_push(q, ws, 1, nullptr, &sleepers, 1));  // the owner runs its first entry itself
    EXPECT_TRUE(queue_push(q, ws, 1, nullptr, &sleepers, 1));   // the second is a surplus
    while (pop() >= 0) {
    }
    EXPECT_TRUE(queue_push(q, ws, 2, nullptr, &sleepers, 1));   // a batch of two is a surplus too
}

// The one-thread pair (no lock, inline) against the locked pair: the same batches, pushed across section ends and
// ring ends and taken between them, leave in the same order.
TEST(queue_alone, pushes_and_pops_in_the_order_of_the_locked_queue) {
    struct step {
        int32_t batches;  // pushes of `batch` entries each, then `pops` pops
        int32_t batch;
        int32_t pops;
    };
    const step steps[] = {{171, 3, 0}, {1, 2, 100}, {350, 2, 30}, {1, 3, 1200}, {300, 1, 299}, {5, 3, 1000}};
    auto* locked = new ready_queue;
    auto* alone = new ready_queue;
    queue_init(locked);
    queue_init(alone);
    int32_t next = 0;
    for (const step& st : steps) {
        for (int32_t b = 0; b < st.batches; ++b) {
            int32_t ws[3] = {next, next + 1, next + 2};
            next += st.batch;
            queue_push(locked, ws, st.batch, nullptr, nullptr, 0);
            queue_push_alone(alone, ws, st.batch, nullptr);
        }
        for (int32_t p = 0; p < st.pops; ++p) {
            queue_entry e{-1, nullptr};
            int32_t w = -1;
            instance* inst = nullptr;
            bool took = queue_pop(locked, &e);
            ASSERT_EQ(queue_pop_alone(alone, &w, &inst), took) << "pop " << p;
            if (!took) break;
            ASSERT_EQ(w, e.worker_num) << "pop " << p;
        }
        ASSERT_EQ(queue_size(alone), queue_size(locked));
        ASSERT_EQ(alone->count.load(), locked->count.load());
        ASSERT_EQ(alone->start, locked->start);
    }
    EXPECT_EQ(queue_size(alone), 0);
    queue_destroy(locked);
    queue_destroy(alone);
    delete locked;
    delete alone;
}

}  // namespace
