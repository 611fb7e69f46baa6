#pragma once
// Inside the engine: the memory blocks of instances, each an instance record followed by its call states.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/body_layout.h"
#include "engine/instance.h"

struct worker_def;

// Blocks are kept per thread for reuse in size classes: up to 1 KiB in steps of 16 bytes, since most bodies' blocks
// are a few hundred bytes and a deep recursion keeps one alive per level, then in powers of two up to 256 KiB.
// Bigger ones go straight back to the heap: they take the class NO_BLOCK_CLASS, whose list a thread never fills.
constexpr int32_t STEPPED_BLOCK_CLASSES = 64;
constexpr int32_t BLOCK_CLASSES = STEPPED_BLOCK_CLASSES + 8;
constexpr int32_t NO_BLOCK_CLASS = BLOCK_CLASSES;

struct free_block {
    free_block* next;
    free_block* next_batch;  // in the shared spares: the first block of the next batch
};
static_assert(sizeof(free_block) <= sizeof(instance), "a free block's links lie in the record, not in its states");

// One thread's free blocks. Trivially destructible and zero at the start, so that every use is a plain access to
// thread-local memory without a guard; a thread that ever keeps a block flushes its cache at its end, through a
// second thread-local that only the ways out of the cache touch.
struct block_cache {
    free_block* heads[BLOCK_CLASSES + 1];
    // Blocks the class's list may still take before it is full; 0 on a thread that has not kept any block yet, and
    // below 0 when a batch from the shared spares overfilled it.
    int32_t room[BLOCK_CLASSES + 1];
    bool armed;    // its end is to flush the cache
    bool flushed;  // it ended: blocks come from the heap and go straight back to it
};
extern thread_local constinit block_cache this_thread_blocks;

// Sets layout's block_class from its states_bytes.
void set_block_class(body_layout* layout);

// new_instance_block when the thread's list of the class is empty, and free_instance when it is full.
void* new_instance_block_elsewhere(const body_layout* layout);
void free_instance_elsewhere(instance* inst);

// Zeroes the call states of a new instance, `bytes` from p (a multiple of 8; p is 16-byte aligned): most are a few
// hundred bytes, cleared by one jump into a row of 16-byte stores, which costs less than the library's memset and the
// call of it; bigger ones take the memset.
[[gnu::always_inline]] inline void clear_states(char* p, uint64_t bytes) {
    using chunk = uint64_t __attribute__((vector_size(16)));
    constexpr uint64_t CHUNK = 16;
    // made once before the jump: opaque to the compiler, which would make it again at every entry into the row
    chunk zero = {0, 0};
    asm("" : "+x"(zero));
    auto clear_chunk = [p, &zero](uint64_t k) { memcpy(p + k * CHUNK, &zero, sizeof zero); };
    switch (bytes / CHUNK) {
        case 16: clear_chunk(15); [[fallthrough]];
        case 15: clear_chunk(14); [[fallthrough]];
        case 14: clear_chunk(13); [[fallthrough]];
        case 13: clear_chunk(12); [[fallthrough]];
        case 12: clear_chunk(11); [[fallthrough]];
        case 11: clear_chunk(10); [[fallthrough]];
        case 10: clear_chunk(9); [[fallthrough]];
        case 9: clear_chunk(8); [[fallthrough]];
        case 8: clear_chunk(7); [[fallthrough]];
        case 7: clear_chunk(6); [[fallthrough]];
        case 6: clear_chunk(5); [[fallthrough]];
        case 5: clear_chunk(4); [[fallthrough]];
        case 4: clear_chunk(3); [[fallthrough]];
        case 3: clear_chunk(2); [[fallthrough]];
        case 2: clear_chunk(1); [[fallthrough]];
        case 1: clear_chunk(0); [[fallthrough]];
        case 0: break;
        default:
            memset(p, 0, bytes);
            return;
    }
    // the 8 bytes after the last whole chunk
    if (bytes % CHUNK != 0) {
        uint64_t none = 0;
        memcpy(p + bytes - 8, &none, sizeof none);
    }
}

// A block for an instance of layout's body whose call states are zero (every slot empty, every count of fills 0): the
// caller makes the record in it, each field once (a record made empty first had its atomic fields stored twice).
inline void* new_instance_block(const body_layout* layout) {
    int32_t block_class = layout->block_class;
    free_block* b = this_thread_blocks.heads[block_class];
    if (!b) [[unlikely]] return new_instance_block_elsewhere(layout);
    this_thread_blocks.heads[block_class] = b->next;
    this_thread_blocks.room[block_class]++;
    // zero: every slot empty, every count of fills 0
    clear_states(reinterpret_cast<char*>(b) + sizeof(instance), static_cast<uint64_t>(layout->states_bytes));
    return b;
}

// Gives inst's block back, for reuse by an instance of the same size class.
inline void free_instance(instance* inst) {
    int32_t block_class = inst->layout->block_class;
    if (this_thread_blocks.room[block_class] <= 0) [[unlikely]] {
        free_instance_elsewhere(inst);
        return;
    }
    inst->~instance();
    // next_batch is only read in the shared spares, which set it
    auto* b = new (static_cast<void*>(inst)) free_block;
    b->next = this_thread_blocks.heads[block_class];
    this_thread_blocks.heads[block_class] = b;
    this_thread_blocks.room[block_class]--;
}

// For benchmarks: bytes of the memory block an instance of def takes.
int64_t instance_block_bytes(worker_def* def);
