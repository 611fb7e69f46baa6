// The sectioned ring of the ready queue, on its own.
#include <gtest/gtest.h>

#include <cstdint>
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

// A take of slot 511 leaves the take place at the ring's end mark; 512 pushes from there fill the ring and leave the
// push place at the mark too. The places are equal, and the ring is full, not empty: a thread about to sleep that
// took it for empty would leave 512 calls waiting.
TEST_F(queue_fixture, a_ring_filled_with_both_places_at_its_end_counts_as_full) {
    for (int32_t w = 0; w < QUEUE_SECTION_SLOTS - 1; ++w) push(w);
    for (int32_t w = 0; w < QUEUE_SECTION_SLOTS - 1; ++w) ASSERT_EQ(pop(), w);
    push(7);
    ASSERT_EQ(pop(), 7);
    for (int32_t w = 0; w < QUEUE_SECTION_SLOTS; ++w) push(100 + w);
    EXPECT_EQ(queue_size(q), QUEUE_SECTION_SLOTS);
    EXPECT_EQ(queue_size_hint(q), QUEUE_SECTION_SLOTS);
    EXPECT_TRUE(queue_has_entries(q));
    EXPECT_EQ(queue_size_hint(q), QUEUE_SECTION_SLOTS);
    EXPECT_EQ(q->current_section, &q->first_section);
    for (int32_t w = 0; w < QUEUE_SECTION_SLOTS; ++w) ASSERT_EQ(pop(), 100 + w);
    EXPECT_EQ(queue_size(q), 0);
}

// The ways without a lock leave the hint that other threads read as it was; once threads share the queue, a ring
// they filled must not look empty.
TEST_F(queue_fixture, a_ring_filled_without_the_lock_looks_full_once_its_hint_is_noted) {
    for (int32_t w = 0; w < 100; ++w) queue_push_alone(q, &w, 1, nullptr);
    int32_t w = -1;
    instance* inst = nullptr;
    for (int32_t i = 0; i < 100; ++i) ASSERT_TRUE(queue_pop_alone(q, &w, &inst));
    for (int32_t i = 0; i < QUEUE_SECTION_SLOTS; ++i) queue_push_alone(q, &i, 1, nullptr);
    queue_note_full(q);
    EXPECT_EQ(queue_size_hint(q), QUEUE_SECTION_SLOTS);
    EXPECT_EQ(queue_size(q), QUEUE_SECTION_SLOTS);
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
    EXPECT_EQ(queue_ring_start(q), 0);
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
        ASSERT_EQ(queue_section_count(alone), queue_section_count(locked));
        ASSERT_EQ(queue_ring_start(alone), queue_ring_start(locked));
    }
    EXPECT_EQ(queue_size(alone), 0);
    queue_destroy(locked);
    queue_destroy(alone);
    delete locked;
    delete alone;
}

// A stack of rings written plainly: start and count per ring, a full ring taken again from slot 0, an emptied ring
// above a full one left at once. The queue's own places and slot marks are checked against it.
struct reference_rings {
    std::vector<std::vector<int32_t>> rings{std::vector<int32_t>(QUEUE_SECTION_SLOTS)};
    int32_t start = 0;
    int32_t count = 0;

    void push(int32_t w) {
        if (count == QUEUE_SECTION_SLOTS) {
            rings.emplace_back(QUEUE_SECTION_SLOTS);
            start = 0;
            count = 0;
        }
        rings.back()[(start + count) % QUEUE_SECTION_SLOTS] = w;
        count++;
    }
    int32_t pop() {
        if (count == 0) return -1;
        int32_t w = rings.back()[start];
        start = (start + 1) % QUEUE_SECTION_SLOTS;
        if (--count == 0 && rings.size() > 1) {
            rings.pop_back();
            start = 0;
            count = QUEUE_SECTION_SLOTS;
        }
        return w;
    }
    int32_t size() const { return static_cast<int32_t>(rings.size() - 1) * QUEUE_SECTION_SLOTS + count; }
};

// Rounds of pushes of `batch` entries, each round followed by `pops` takes: a ring kept nearly full (as a wide
// recursion keeps it), batches across the ring's end and a section's end, sections emptied and entered again, and
// the queue drained at the ring's end.
TEST(queue_alone, takes_in_the_order_of_a_plain_stack_of_rings) {
    struct pattern {
        int32_t rounds;
        int32_t batch;
        int32_t pops;
    };
    const pattern patterns[] = {{510, 1, 0},  {2000, 1, 1}, {700, 2, 2},  {300, 3, 3},  {1, 3, 2},   {400, 2, 1},
                                {1, 0, 700},  {900, 1, 1},  {60, 3, 4},   {1, 1, 513},  {5, 20, 19}, {300, 2, 3},
                                {1, 0, 2000}, {2, 256, 1},  {1, 0, 1000}, {1, 0, 1}};
    auto* q = new ready_queue;
    queue_init(q);
    reference_rings ref;
    int32_t next = 0;
    int32_t round = 0;
    for (const pattern& p : patterns) {
        for (int32_t r = 0; r < p.rounds; ++r, ++round) {
            std::vector<int32_t> ws;
            for (int32_t i = 0; i < p.batch; ++i) ws.push_back(next++ % 1000000);
            if (!ws.empty()) queue_push_alone(q, ws.data(), p.batch, nullptr);
            for (int32_t w : ws) ref.push(w);
            for (int32_t i = 0; i < p.pops; ++i) {
                int32_t w = -1;
                instance* inst = nullptr;
                if (!queue_pop_alone(q, &w, &inst)) w = -1;
                ASSERT_EQ(w, ref.pop()) << "round " << round << ", take " << i;
            }
            ASSERT_EQ(queue_size(q), ref.size()) << "round " << round;
            if (ref.count > 0 && ref.count < QUEUE_SECTION_SLOTS) {
                ASSERT_EQ(queue_ring_start(q), ref.start) << "round " << round;
            }
        }
    }
    EXPECT_EQ(queue_size(q), 0);
    queue_destroy(q);
    delete q;
}

// The loop that runs calls holds the places in a cursor and lends them to the queue only around its calls out of
// line, which push by the queue's own ways (a builtin's add_queue). Every round below keeps one cursor across its
// pushes and takes, then lends it to such a push: the order stays that of the plain stack of rings, across ring ends,
// section ends and emptied sections, and the queue's places are the cursor's whenever it is lent.
TEST(queue_alone, a_cursor_lent_to_the_queue_around_other_pushes_keeps_the_order) {
    struct pattern {
        int32_t rounds;
        int32_t batch;     // pushed by the cursor
        int32_t pops;      // taken by the cursor
        int32_t lent_pushes;  // then pushed by the queue's own way, with the places lent back
    };
    // the first four fill a section that was emptied above a full one, and come back to it after the one above
    const pattern patterns[] = {{600, 1, 0, 1},  {1, 0, 176, 0},  {257, 1, 0, 1}, {1, 0, 3000, 0}, {511, 1, 0, 0},
                                {2000, 1, 2, 1}, {300, 1, 1, 1},  {700, 0, 1, 1}, {300, 2, 3, 0},  {520, 0, 0, 1},
                                {900, 1, 2, 1},  {40, 3, 1, 20},  {1, 0, 1100, 0}, {513, 1, 0, 0}, {1, 0, 1, 1},
                                {1, 0, 3000, 0}};
    auto* q = new ready_queue;
    queue_init(q);
    reference_rings ref;
    queue_cursor c = queue_cursor_of(q);
    int32_t next = 0;
    int32_t round = 0;
    for (const pattern& p : patterns) {
        for (int32_t r = 0; r < p.rounds; ++r, ++round) {
            std::vector<int32_t> ws;
            for (int32_t i = 0; i < p.batch; ++i) ws.push_back(next++);
            if (!ws.empty()) queue_push_alone(c, ws.data(), p.batch, nullptr);
            for (int32_t w : ws) ref.push(w);
            for (int32_t i = 0; i < p.pops; ++i) {
                queue_entry e = queue_take_alone(c);
                ASSERT_EQ(e.worker_num < 0 ? -1 : e.worker_num, ref.pop()) << "round " << round << ", take " << i;
            }
            queue_put_back(c);
            ASSERT_EQ(queue_size(q), ref.size()) << "round " << round;
            for (int32_t i = 0; i < p.lent_pushes; ++i, ++next) {
                queue_push(q, &next, 1, nullptr, nullptr, 0);
                ref.push(next);
            }
            queue_read_again(c);
        }
    }
    queue_put_back(c);
    EXPECT_EQ(queue_size(q), 0);
    queue_destroy(q);
    delete q;
}

}  // namespace
