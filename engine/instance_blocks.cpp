// The memory blocks of instances: size classes, each thread's cache of free blocks, and the spares the threads share.
#include "engine/instance_blocks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/body_layout.h"
#include "engine/instance.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/spin_lock.h"

namespace {

// Blocks are kept per thread for reuse in size classes: up to 1 KiB in steps of 16 bytes, since most bodies' blocks
// are a few hundred bytes and a deep recursion keeps one alive per level, then in powers of two up to 256 KiB.
// Bigger ones go straight back to the heap. The heap puts a word of its own before each block and hands out
// multiples of 16 bytes, so a stepped class is 8 bytes short of a step: with that word it fills its share exactly.
constexpr size_t BLOCK_STEP = 16;
constexpr size_t HEAP_WORD = 8;
constexpr int32_t STEPPED_CLASSES = 64;
constexpr int32_t BLOCK_CLASSES = STEPPED_CLASSES + 8;
constexpr size_t CACHED_BYTES_PER_CLASS = 512 * 1024;

constexpr size_t class_bytes(int32_t block_class) {
    if (block_class < STEPPED_CLASSES) return BLOCK_STEP * static_cast<size_t>(block_class + 2) - HEAP_WORD;
    return (BLOCK_STEP * STEPPED_CLASSES) << (block_class - STEPPED_CLASSES + 1);
}

struct free_block {
    free_block* next;
    free_block* next_batch;  // in the shared spares: the first block of the next batch
};

// Blocks are often freed on another thread than the one that made them (a stolen call ends the instance). A thread
// whose cache is full hands a batch of blocks to the shared spares, and a thread whose cache is empty takes a batch
// from there before it asks the heap: a lock per batch instead of the heap's own locks per block.
constexpr size_t BLOCK_BATCH = 32;

struct alignas(64) spare_batches {
    spin_lock lock;
    // batches of BLOCK_BATCH blocks, each a chain through next; written under the lock, read without it only to see
    // whether there is any
    std::atomic<free_block*> first{nullptr};
};
spare_batches shared_spares[BLOCK_CLASSES];

free_block* take_spare_batch(int32_t block_class) {
    spare_batches& spares = shared_spares[block_class];
    if (!spares.first.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard guard(spares.lock);
    free_block* batch = spares.first.load(std::memory_order_relaxed);
    if (batch) spares.first.store(batch->next_batch, std::memory_order_relaxed);
    return batch;
}

void give_spare_batch(int32_t block_class, free_block* batch) {
    spare_batches& spares = shared_spares[block_class];
    std::lock_guard guard(spares.lock);
    batch->next_batch = spares.first.load(std::memory_order_relaxed);
    spares.first.store(batch, std::memory_order_relaxed);
}

struct block_cache {
    free_block* heads[BLOCK_CLASSES] = {};
    size_t counts[BLOCK_CLASSES] = {};
    ~block_cache() {
        for (free_block* head : heads) {
            while (head) {
                free_block* next = head->next;
                free(head);
                head = next;
            }
        }
    }
};
thread_local block_cache this_thread_blocks;

int32_t block_class_for(size_t bytes) {
    if (bytes <= class_bytes(0)) return 0;
    if (bytes <= class_bytes(STEPPED_CLASSES - 1)) {
        return static_cast<int32_t>((bytes + HEAP_WORD - 1) / BLOCK_STEP) - 1;
    }
    for (int32_t c = STEPPED_CLASSES; c < BLOCK_CLASSES; ++c) {
        if (bytes <= class_bytes(c)) return c;
    }
    return -1;
}

size_t instance_bytes(const body_layout* layout) {
    return sizeof(instance) + static_cast<size_t>(layout->states_bytes);
}

// take_block when the thread's cache has no block of the class: a batch from the shared spares, or the heap.
[[gnu::noinline]] void* take_block_elsewhere(size_t bytes, int32_t block_class) {
    if (block_class >= 0) {
        if (free_block* batch = take_spare_batch(block_class)) {
            this_thread_blocks.heads[block_class] = batch->next;
            this_thread_blocks.counts[block_class] = BLOCK_BATCH - 1;
            return batch;
        }
        bytes = class_bytes(block_class);
    }
    void* memory = malloc(bytes);
    if (!memory) heap_exhausted();
    return memory;
}

// The ways out of the cache are kept out of line, so that the common case, a block from the thread's own list,
// saves and restores no registers.
void* take_block(size_t bytes, int32_t block_class) {
    if (block_class >= 0) {
        if (free_block* b = this_thread_blocks.heads[block_class]) {
            this_thread_blocks.heads[block_class] = b->next;
            this_thread_blocks.counts[block_class]--;
            return b;
        }
    }
    return take_block_elsewhere(bytes, block_class);
}

// The most free blocks of a class that one thread keeps; the heap gets the rest.
constexpr size_t class_limit(int32_t block_class) {
    return std::max<size_t>(4, CACHED_BYTES_PER_CLASS / class_bytes(block_class));
}
constexpr auto CLASS_LIMITS = [] {
    std::array<size_t, BLOCK_CLASSES> limits{};
    for (int32_t c = 0; c < BLOCK_CLASSES; ++c) limits[static_cast<size_t>(c)] = class_limit(c);
    return limits;
}();

// give_block when the thread's cache of the class is full (the newest BLOCK_BATCH blocks go to the shared spares as
// one chain, and memory joins the rest), or for a block of no class.
[[gnu::noinline]] void give_block_elsewhere(void* memory, int32_t block_class, size_t limit) {
    if (block_class >= 0 && limit >= 2 * BLOCK_BATCH) {
        free_block* batch = this_thread_blocks.heads[block_class];
        free_block* last = batch;
        for (size_t i = 1; i < BLOCK_BATCH; ++i) last = last->next;
        this_thread_blocks.heads[block_class] = last->next;
        last->next = nullptr;
        this_thread_blocks.counts[block_class] -= BLOCK_BATCH;
        give_spare_batch(block_class, batch);
        auto* b = static_cast<free_block*>(memory);
        b->next = this_thread_blocks.heads[block_class];
        this_thread_blocks.heads[block_class] = b;
        this_thread_blocks.counts[block_class]++;
        return;
    }
    free(memory);
}

void give_block(void* memory, int32_t block_class) {
    size_t limit = block_class >= 0 ? CLASS_LIMITS[static_cast<size_t>(block_class)] : 0;
    if (block_class >= 0 && this_thread_blocks.counts[block_class] < limit) {
        auto* b = static_cast<free_block*>(memory);
        b->next = this_thread_blocks.heads[block_class];
        this_thread_blocks.heads[block_class] = b;
        this_thread_blocks.counts[block_class]++;
        return;
    }
    give_block_elsewhere(memory, block_class, limit);
}

}  // namespace

instance* new_instance(const body_layout* layout) {
    size_t bytes = instance_bytes(layout);
    int32_t block_class = block_class_for(bytes);
    void* memory = take_block(bytes, block_class);
    auto* inst = new (memory) instance;
    inst->layout = layout;
    // zero: every slot empty, every count of fills 0
    memset(instance_states(inst), 0, static_cast<size_t>(layout->states_bytes));
    return inst;
}

void free_instance(instance* inst) {
    int32_t block_class = block_class_for(instance_bytes(inst->layout));
    inst->~instance();
    give_block(inst, block_class);
}

int64_t instance_block_bytes(worker_def* def) {
    const body_layout* layout = current_layout(def->implementation.body);
    int32_t block_class = block_class_for(instance_bytes(layout));
    return block_class >= 0 ? static_cast<int64_t>(class_bytes(block_class))
                            : static_cast<int64_t>(instance_bytes(layout));
}
