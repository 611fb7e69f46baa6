#pragma once
// The datum pool: blocks of 512 slots found through a 64-byte bitmap. The first block is static; heap blocks are
// chained behind it in order of creation. Each thread takes its datums from a chain of its own (the loading and
// starting thread from the one that begins with the static block), so threads do not contend for one lock.
#include <cstdint>

#include "runtime/datum.h"
#include "runtime/spin_lock.h"

constexpr int DATUM_BLOCK_SLOTS = 512;

struct datum_block {
    datum slots[DATUM_BLOCK_SLOTS];
    uint16_t free_count;    // free slots in this block
    uint8_t used_bits[64];  // bit b of byte k set when slot 8*k+b is in use (bit 0 lowest)
    datum_block* next_block;
    datum_block* prev_block;  // lets a free unlink its block without walking the chain
    uint32_t generation;      // the pool generation that chained this block; older blocks are outside the chain
    uint64_t chain_order;     // grows with each block chained, so comparing two chained blocks gives chain order
    int32_t room_position;    // place among the chained blocks that have a free slot, -1 while full or cut off
    struct datum_pool_shard* shard;  // the shard whose chain holds the block; its datums go back there
};

// Heap blocks are aligned to this power of two, so a slot's block is its address with the low bits cleared.
constexpr uintptr_t DATUM_BLOCK_ALIGN = 32768;
static_assert(sizeof(datum_block) <= DATUM_BLOCK_ALIGN);

// Marks every slot of the first block free, makes the calling thread use its chain, and cuts every heap block made
// before off the chains (their datums stay
// valid for the life of the process and are never handed out or reclaimed again).
void init_datum_pool();
// An uninitialised slot taken from the pool.
datum* datum_alloc();
// Gives the slot back; an address in no chained block is ignored. A slot of another thread's chain is handed to
// that thread, which takes it back when it next allocates.
void datum_free(datum* d);
// The pool's test hooks are in runtime/pool_test_hooks.h.
