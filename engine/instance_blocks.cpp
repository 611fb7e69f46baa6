// The memory blocks of instances: size classes, each thread's cache of free blocks, and the spares the threads share.
// Taking and giving back a block of the thread's own list are inline (engine/instance_blocks.h); this file holds the
// ways out of that list.
#include "engine/instance_blocks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/spin_lock.h"

static_assert(std::is_trivially_destructible_v<block_cache>, "a thread's cache is reached without a guard");
thread_local constinit block_cache this_thread_blocks{};

namespace {

// The heap puts a word of its own before each block and hands out multiples of 16 bytes, so a stepped class is 8
// bytes short of a step: with that word it fills its share exactly.
constexpr size_t BLOCK_STEP = 16;
constexpr size_t HEAP_WORD = 8;
constexpr size_t CACHED_BYTES_PER_CLASS = 512 * 1024;

constexpr size_t class_bytes(int32_t block_class) {
    if (block_class < STEPPED_BLOCK_CLASSES) return BLOCK_STEP * static_cast<size_t>(block_class + 2) - HEAP_WORD;
    return (BLOCK_STEP * STEPPED_BLOCK_CLASSES) << (block_class - STEPPED_BLOCK_CLASSES + 1);
}

// Blocks are often freed on another thread than the one that made them (a stolen call ends the instance). A thread
// whose cache is full hands a batch of blocks to the shared spares, and a thread whose cache is empty takes a batch
// from there before it asks the heap: a lock per batch instead of the heap's own locks per block.
constexpr int32_t BLOCK_BATCH = 32;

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

int32_t block_class_for(size_t bytes) {
    if (bytes <= class_bytes(0)) return 0;
    if (bytes <= class_bytes(STEPPED_BLOCK_CLASSES - 1)) {
        return static_cast<int32_t>((bytes + HEAP_WORD - 1) / BLOCK_STEP) - 1;
    }
    for (int32_t c = STEPPED_BLOCK_CLASSES; c < BLOCK_CLASSES; ++c) {
        if (bytes <= class_bytes(c)) return c;
    }
    return NO_BLOCK_CLASS;
}

size_t instance_bytes(const body_layout* layout) {
    return sizeof(instance) + static_cast<size_t>(layout->states_bytes);
}

// The most free blocks of a class that one thread keeps; the heap gets the rest.
constexpr int32_t class_limit(int32_t block_class) {
    return static_cast<int32_t>(std::max<size_t>(4, CACHED_BYTES_PER_CLASS / class_bytes(block_class)));
}

void flush_block_cache(block_cache& cache) {
    for (free_block*& head : cache.heads) {
        while (head) {
            free_block* next = head->next;
            free(head);
            head = next;
        }
    }
    std::fill(std::begin(cache.room), std::end(cache.room), 0);
    cache.flushed = true;
}

// Flushes the thread's cache when the thread ends; made by the first block the thread keeps (arm_block_cache).
struct block_cache_flush {
    bool armed = false;
    ~block_cache_flush() {
        if (armed) flush_block_cache(this_thread_blocks);
    }
};
thread_local block_cache_flush flush_at_thread_end;

// The first way out of the cache on a thread: every class gets room for its limit, and the thread's end will flush
// what it keeps. Returns whether the cache is in use (not flushed by the thread's end).
bool arm_block_cache() {
    block_cache& cache = this_thread_blocks;
    if (cache.armed) return !cache.flushed;
    cache.armed = true;
    flush_at_thread_end.armed = true;
    for (int32_t c = 0; c < BLOCK_CLASSES; ++c) cache.room[c] = class_limit(c);
    return true;
}

void* heap_block(const body_layout* layout) {
    int32_t block_class = layout->block_class;
    size_t bytes = block_class == NO_BLOCK_CLASS ? instance_bytes(layout) : class_bytes(block_class);
    void* memory = malloc(bytes);
    if (!memory) heap_exhausted();
    return memory;
}

}  // namespace

void set_block_class(body_layout* layout) { layout->block_class = block_class_for(instance_bytes(layout)); }

// A batch from the shared spares, or the heap.
void* new_instance_block_elsewhere(const body_layout* layout) {
    int32_t block_class = layout->block_class;
    void* memory = nullptr;
    if (block_class != NO_BLOCK_CLASS && arm_block_cache()) {
        if (free_block* batch = take_spare_batch(block_class)) {
            this_thread_blocks.heads[block_class] = batch->next;
            this_thread_blocks.room[block_class] -= BLOCK_BATCH - 1;
            memory = batch;
        }
    }
    if (!memory) memory = heap_block(layout);
    memset(static_cast<char*>(memory) + sizeof(instance), 0, static_cast<size_t>(layout->states_bytes));
    return memory;
}

// The thread's list of the class is full, or was never armed: the newest BLOCK_BATCH blocks go to the shared spares
// as one chain, and inst's block joins the rest; a block of no class, or any on a thread that ended, goes to the
// heap.
void free_instance_elsewhere(instance* inst) {
    int32_t block_class = inst->layout->block_class;
    inst->~instance();
    void* memory = inst;
    block_cache& cache = this_thread_blocks;
    if (block_class == NO_BLOCK_CLASS || !arm_block_cache()) {
        free(memory);
        return;
    }
    if (cache.room[block_class] <= 0) {
        if (class_limit(block_class) < 2 * BLOCK_BATCH) {
            free(memory);
            return;
        }
        free_block* batch = cache.heads[block_class];
        free_block* last = batch;
        for (int32_t i = 1; i < BLOCK_BATCH; ++i) last = last->next;
        cache.heads[block_class] = last->next;
        last->next = nullptr;
        cache.room[block_class] += BLOCK_BATCH;
        give_spare_batch(block_class, batch);
    }
    cache.heads[block_class] = new (memory) free_block{cache.heads[block_class], nullptr};
    cache.room[block_class]--;
}

int64_t instance_block_bytes(worker_def* def) {
    const body_layout* layout = current_layout(def->implementation.body);
    int32_t block_class = layout->block_class;
    return block_class != NO_BLOCK_CLASS ? static_cast<int64_t>(class_bytes(block_class))
                                         : static_cast<int64_t>(instance_bytes(layout));
}
