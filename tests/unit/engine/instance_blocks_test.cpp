// The memory blocks of instances: each thread's cache, and the batches that threads hand each other when blocks
// made on one thread end on another.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "engine/body_layout.h"
#include "engine/instance.h"
#include "engine/instance_blocks.h"

namespace {

// More blocks than one thread's cache keeps of a class this small, so that freeing them all hands batches on.
constexpr size_t BLOCKS = 6000;

body_layout layout_of(int64_t states_bytes) {
    body_layout layout{};
    layout.states_bytes = states_bytes;
    set_block_class(&layout);
    return layout;
}

bool states_are_zero(instance* inst) {
    const char* states = instance_states(inst);
    for (int64_t i = 0; i < inst->layout->states_bytes; ++i) {
        if (states[i] != 0) return false;
    }
    return true;
}

std::vector<instance*> make_blocks(const body_layout* layout, size_t count) {
    std::vector<instance*> made;
    for (size_t i = 0; i < count; ++i) {
        auto* inst = new (new_instance_block(layout)) instance{};
        inst->layout = layout;
        made.push_back(inst);
    }
    return made;
}

// Frees every block after writing over its call states, as an ended instance leaves them.
void free_blocks(const std::vector<instance*>& blocks) {
    for (instance* inst : blocks) {
        memset(instance_states(inst), 0x5a, static_cast<size_t>(inst->layout->states_bytes));
        free_instance(inst);
    }
}

size_t shared_count(const std::vector<instance*>& a, const std::vector<instance*>& b) {
    std::set<instance*> in_a(a.begin(), a.end());
    size_t shared = 0;
    for (instance* inst : b) shared += in_a.count(inst);
    return shared;
}

TEST(instance_blocks, blocks_freed_on_another_thread_are_handed_on_and_held_by_one_thread_at_a_time) {
    body_layout layout = layout_of(120);
    std::vector<instance*> made;
    std::thread maker([&] { made = make_blocks(&layout, BLOCKS); });
    maker.join();
    // The freeing thread's cache fills and hands the rest on in batches to the shared spares; then, while this
    // thread holds what it took, it takes blocks from its own cache again.
    std::promise<void> freed, taken, kept, done;
    std::vector<instance*> kept_blocks;
    std::thread freer([&] {
        free_blocks(made);
        freed.set_value();
        taken.get_future().wait();
        kept_blocks = make_blocks(&layout, BLOCKS / 2);
        kept.set_value();
        done.get_future().wait();
        free_blocks(kept_blocks);
    });
    freed.get_future().wait();
    std::vector<instance*> again = make_blocks(&layout, BLOCKS);
    taken.set_value();
    kept.get_future().wait();
    EXPECT_GT(shared_count(made, again), 0u);  // some came from the batches handed on
    EXPECT_EQ(shared_count(again, kept_blocks), 0u);
    EXPECT_EQ(std::set<instance*>(again.begin(), again.end()).size(), again.size());
    for (instance* inst : again) EXPECT_TRUE(states_are_zero(inst));
    free_blocks(again);
    done.set_value();
    freer.join();
}

TEST(instance_blocks, a_reused_block_is_cleared_for_any_layout_of_its_class) {
    // Both sizes of call states fall in one class: a block freed by the bigger is cleared for the smaller's states
    // and the other way round.
    for (int64_t first : {int64_t{128}, int64_t{136}}) {
        body_layout a = layout_of(first);
        body_layout b = layout_of(first == 128 ? 136 : 128);
        free_blocks(make_blocks(&a, 8));
        std::vector<instance*> reused = make_blocks(&b, 8);
        for (instance* inst : reused) {
            EXPECT_EQ(inst->layout, &b);
            EXPECT_TRUE(states_are_zero(inst));
        }
        free_blocks(reused);
    }
}

TEST(instance_blocks, blocks_too_big_for_any_class_go_to_the_heap_and_back) {
    body_layout huge = layout_of(int64_t{1} << 20);
    std::vector<instance*> blocks = make_blocks(&huge, 2);
    for (instance* inst : blocks) EXPECT_TRUE(states_are_zero(inst));
    free_blocks(blocks);
}

}  // namespace

namespace {

// The clearing of a new instance's call states zeroes exactly its bytes, by 16-byte stores up to a size and the
// library beyond it, with an 8-byte tail when the size is not a multiple of 16.
TEST(instance_blocks, clearing_the_call_states_zeroes_exactly_their_bytes) {
    const uint64_t sizes[] = {0, 8, 16, 24, 160, 248, 256, 264, 272, 1000};
    constexpr uint64_t GUARD = 16;
    for (uint64_t bytes : sizes) {
        alignas(16) char block[1024 + GUARD];
        memset(block, 0x5a, sizeof block);
        clear_states(block, bytes);
        uint64_t first_not_zero = 0;
        while (first_not_zero < bytes && block[first_not_zero] == 0) ++first_not_zero;
        EXPECT_EQ(first_not_zero, bytes) << bytes << " bytes";
        for (uint64_t i = bytes; i < bytes + GUARD; ++i) EXPECT_EQ(block[i], 0x5a) << bytes << " bytes, byte " << i;
    }
}

}  // namespace
