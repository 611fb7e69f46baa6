// Slot order and block rules of the datum pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "runtime/pool_test_hooks.h"
#include "tests/unit/runtime/test_program.h"

using namespace runtime_test;

namespace {

int slot_index(const datum* d) { return static_cast<int>(d - datum_pool_block_of(d)->slots); }

std::vector<datum*> take_slots(int count) {
    std::vector<datum*> slots;
    for (int i = 0; i < count; ++i) slots.push_back(datum_alloc());
    return slots;
}

void give_back(std::vector<datum*>& slots) {
    for (datum* d : slots) datum_free(d);
    slots.clear();
}

// The rules that hold before the pool is first set up, and how init_datum_pool treats the datums made then.
// Returns 0, or the number of the first rule that failed.
int check_first_start() {
    test_program tp;
    datum_block* first = datum_pool_first_block();
    if (first->free_count != 0) return 1;
    datum* constants[3];
    for (int i = 0; i < 3; ++i) constants[i] = make_number(&tp.prog, 100 + i);
    datum_block* constant_block = datum_pool_block_of(constants[0]);
    if (constant_block == first || slot_index(constants[0]) != 0 || slot_index(constants[2]) != 2) return 2;
    if (datum_pool_block_of(constants[2]) != constant_block) return 3;

    init_datum_pool();
    if (first->free_count != DATUM_BLOCK_SLOTS || datum_pool_in_chain(constant_block)) return 4;
    std::vector<datum*> engine = take_slots(DATUM_BLOCK_SLOTS);
    for (int i = 0; i < DATUM_BLOCK_SLOTS; ++i) {
        if (datum_pool_block_of(engine[i]) != first || slot_index(engine[i]) != i) return 5;
    }
    for (int i = 0; i < 3; ++i) {
        if (constants[i]->c.integers.num_a != 100 + i) return 6;
    }
    // a constant's slot lies outside the chain now: giving it back frees the slot, which is not handed out again,
    // and the block stays for the constants it still holds
    datum_free(constants[1]);
    datum_block* after_init = datum_pool_block_of(constants[0]);
    if (after_init != constant_block || (constant_block->used_bits[0] & 7) != 5) return 7;
    datum* extra = datum_alloc();
    datum_block* extra_block = datum_pool_block_of(extra);
    if (extra_block == first || extra_block == constant_block || slot_index(extra) != 0) return 8;
    if (extra_block->free_count != DATUM_BLOCK_SLOTS - 1 || first->next_block != extra_block) return 9;
    // the last constant given back frees the cut-off block
    datum_free(constants[0]);
    if (datum_pool_block_of(constants[2]) != constant_block) return 10;
    datum_free(constants[2]);
    if (datum_pool_block_of(constants[2]) != nullptr) return 11;
    return 0;
}

void run_first_start_check() {
    int failed = check_first_start();
    if (failed) fprintf(stderr, "first start rule %d failed\n", failed);
    std::exit(failed);
}

// A value made after one start of the pool and still held at the next must keep its slot and its contents.
int check_live_datum_survives_a_reset() {
    init_datum_pool();
    datum* held = datum_alloc();
    held->c.integers.num_a = 4242;
    if (datum_pool_block_of(held) != datum_pool_first_block()) return 1;
    init_datum_pool();
    for (int i = 0; i < 2 * DATUM_BLOCK_SLOTS; ++i) {
        datum* d = datum_alloc();
        if (d == held) return 2;
        d->c.integers.num_a = -1;
    }
    if (held->c.integers.num_a != 4242) return 3;
    datum_free(held);  // its block is out of use now: nothing happens
    return datum_alloc() == held ? 4 : 0;
}

void run_live_datum_check() {
    int failed = check_live_datum_survives_a_reset();
    if (failed) fprintf(stderr, "live datum rule %d failed\n", failed);
    std::exit(failed);
}

class pool_test : public ::testing::Test {
protected:
    void SetUp() override { init_datum_pool(); }
};

}  // namespace

TEST(pool_first_start, constants_come_from_heap_blocks_and_survive_init) {
    // only a fresh process has a pool that was never set up
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_first_start_check(), ::testing::ExitedWithCode(0), "");
}

TEST(pool_restart, a_datum_still_held_in_the_first_block_is_never_handed_out_again) {
    // the first block is left out of use for good once this happens, so only a fresh process may try it
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_live_datum_check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(pool_test, freed_slot_is_the_next_one_taken) {
    std::vector<datum*> slots = take_slots(10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(slot_index(slots[i]), i);
    datum_free(slots[3]);
    datum* again = datum_alloc();
    EXPECT_EQ(again, slots[3]);
    give_back(slots);
    EXPECT_EQ(datum_pool_first_block()->free_count, DATUM_BLOCK_SLOTS);
}

TEST_F(pool_test, lowest_clear_bit_of_first_block_with_room) {
    std::vector<datum*> slots = take_slots(3 * DATUM_BLOCK_SLOTS);
    datum_block* second = datum_pool_block_of(slots[DATUM_BLOCK_SLOTS]);
    datum_block* third = datum_pool_block_of(slots[2 * DATUM_BLOCK_SLOTS]);
    // free slots in the later blocks first, then in the first block: the first block wins, lowest slot first
    datum_free(slots[2 * DATUM_BLOCK_SLOTS + 7]);
    datum_free(slots[DATUM_BLOCK_SLOTS + 300]);
    datum_free(slots[200]);
    datum_free(slots[70]);
    const struct {
        datum_block* block;
        int slot;
    } expected[] = {{datum_pool_first_block(), 70}, {datum_pool_first_block(), 200}, {second, 300}, {third, 7}};
    for (const auto& row : expected) {
        datum* d = datum_alloc();
        EXPECT_EQ(datum_pool_block_of(d), row.block);
        EXPECT_EQ(slot_index(d), row.slot);
    }
    give_back(slots);
}

TEST_F(pool_test, full_chain_grows_a_heap_block_at_its_end) {
    std::vector<datum*> slots = take_slots(DATUM_BLOCK_SLOTS);
    datum_block* first = datum_pool_first_block();
    EXPECT_EQ(first->free_count, 0);
    datum* extra = datum_alloc();
    datum_block* block = datum_pool_block_of(extra);
    EXPECT_NE(block, first);
    EXPECT_EQ(slot_index(extra), 0);
    EXPECT_EQ(block->free_count, DATUM_BLOCK_SLOTS - 1);
    EXPECT_EQ(first->next_block, block);
    EXPECT_EQ(block->next_block, nullptr);
    datum_free(extra);
    give_back(slots);
}

TEST_F(pool_test, empty_block_behind_full_block_stays) {
    std::vector<datum*> slots = take_slots(DATUM_BLOCK_SLOTS + 1);
    datum* last = slots.back();
    datum_block* second = datum_pool_block_of(last);
    datum_free(last);
    EXPECT_TRUE(datum_pool_in_chain(second));
    EXPECT_EQ(second->free_count, DATUM_BLOCK_SLOTS);
    EXPECT_EQ(datum_alloc(), last);
    slots.pop_back();
    datum_free(slots[0]);  // the first block now has room, so emptying the second block releases it
    datum_free(last);
    EXPECT_EQ(datum_pool_first_block()->next_block, nullptr);
    slots.erase(slots.begin());
    give_back(slots);
}

TEST_F(pool_test, first_block_is_never_released) {
    datum* d = datum_alloc();
    datum_free(d);
    datum_block* first = datum_pool_first_block();
    EXPECT_EQ(first->free_count, DATUM_BLOCK_SLOTS);
    EXPECT_TRUE(datum_pool_in_chain(first));
    EXPECT_EQ(datum_alloc(), &first->slots[0]);
    datum_free(&first->slots[0]);
}

TEST_F(pool_test, blocks_behind_a_released_block_stay_usable) {
    std::vector<datum*> slots = take_slots(3 * DATUM_BLOCK_SLOTS);
    datum_block* first = datum_pool_first_block();
    datum_block* second = datum_pool_block_of(slots[DATUM_BLOCK_SLOTS]);
    datum_block* third = datum_pool_block_of(slots[2 * DATUM_BLOCK_SLOTS]);
    datum_free(slots[5]);
    for (int i = DATUM_BLOCK_SLOTS; i < 2 * DATUM_BLOCK_SLOTS; ++i) datum_free(slots[i]);
    EXPECT_FALSE(datum_pool_in_chain(second));
    EXPECT_EQ(first->next_block, third);
    EXPECT_EQ(third->prev_block, first);
    EXPECT_EQ(datum_alloc(), slots[5]);
    // the third block still hands out and takes back its slots
    datum_free(slots[2 * DATUM_BLOCK_SLOTS + 9]);
    EXPECT_EQ(third->free_count, 1);
    EXPECT_EQ(datum_alloc(), slots[2 * DATUM_BLOCK_SLOTS + 9]);
    // a new block goes behind the last one
    datum* extra = datum_alloc();
    datum_block* fourth = datum_pool_block_of(extra);
    EXPECT_EQ(third->next_block, fourth);
    datum_free(extra);  // emptied behind a full block: it stays
    for (int i = 0; i < DATUM_BLOCK_SLOTS; ++i) datum_free(slots[i]);
    for (int i = 2 * DATUM_BLOCK_SLOTS; i < 3 * DATUM_BLOCK_SLOTS; ++i) datum_free(slots[i]);
    EXPECT_EQ(first->next_block, fourth);
    EXPECT_EQ(fourth->prev_block, first);
    EXPECT_EQ(fourth->free_count, DATUM_BLOCK_SLOTS);
}

TEST_F(pool_test, foreign_and_repeated_frees_are_ignored) {
    datum outside{};
    datum_free(&outside);
    auto* misaligned = reinterpret_cast<datum*>(reinterpret_cast<char*>(&datum_pool_first_block()->slots[1]) + 4);
    datum* d = datum_alloc();
    datum* e = datum_alloc();
    datum_free(misaligned);
    datum_free(d);
    datum_free(d);
    EXPECT_EQ(datum_pool_first_block()->free_count, DATUM_BLOCK_SLOTS - 1);
    datum_free(e);
    EXPECT_EQ(datum_pool_first_block()->free_count, DATUM_BLOCK_SLOTS);
}

// The slot the plain rule picks: walk the chain from the first block, take the first with a free slot and its
// lowest clear bit; null when every block is full.
static datum* slot_by_walking_the_chain() {
    for (datum_block* b = datum_pool_first_block(); b; b = b->next_block) {
        if (b->free_count == 0) continue;
        for (int s = 0; s < DATUM_BLOCK_SLOTS; ++s) {
            if (!((b->used_bits[s / 8] >> (s % 8)) & 1)) return &b->slots[s];
        }
    }
    return nullptr;
}

TEST_F(pool_test, random_use_follows_the_chain_walk_rule) {
    std::mt19937 rng(7);
    std::vector<datum*> held;
    for (int round = 0; round < 60000; ++round) {
        // phases of growth and shrinkage, so blocks fill, empty, get released and come back
        bool grow = (round / 5000) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
        if (grow || held.empty()) {
            datum* expected = slot_by_walking_the_chain();
            datum* d = datum_alloc();
            if (expected) {
                ASSERT_EQ(d, expected) << "round " << round;
            } else {
                ASSERT_EQ(slot_index(d), 0);
                ASSERT_EQ(datum_pool_block_of(d)->next_block, nullptr);
            }
            held.push_back(d);
        } else {
            size_t k = rng() % held.size();
            datum_free(held[k]);
            held[k] = held.back();
            held.pop_back();
        }
    }
    give_back(held);
    EXPECT_EQ(live_slots(), 0);
}

TEST_F(pool_test, threads_share_the_pool) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &bad] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<datum*> held;
            for (int i = 0; i < ROUNDS; ++i) {
                if (held.empty() || rng() % 3 != 0) {
                    datum* d = datum_alloc();
                    d->c.integers.num_a = t;  // a slot handed to two threads at once shows up here
                    held.push_back(d);
                } else {
                    size_t k = rng() % held.size();
                    if (held[k]->c.integers.num_a != t) bad++;
                    datum_free(held[k]);
                    held[k] = held.back();
                    held.pop_back();
                }
            }
            for (datum* d : held) {
                if (d->c.integers.num_a != t) bad++;
                datum_free(d);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(live_slots(), 0);
}
