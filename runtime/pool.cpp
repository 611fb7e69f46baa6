// The datum pool. Slots are handed out from the first block in chain order that has a free slot, lowest clear bit
// first. A hint remembers where that block is, so allocation does not walk the full blocks in front of it, and
// heap blocks are aligned so that a slot finds its block from its own address.
#include "runtime/pool.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

static_assert(std::endian::native == std::endian::little, "the bitmap is scanned as 64-bit little-endian words");
static_assert(DATUM_BLOCK_SLOTS == 64 * 8);

namespace {

// All of its fields start at zero: it counts as full until init_datum_pool first runs.
alignas(DATUM_BLOCK_ALIGN) datum_block first_block;

spin_lock datum_pool_lock;  // guards everything below and every chained block's counts, bits and links
uint32_t pool_generation;   // blocks chained under an older generation are outside the chain
uint64_t next_chain_order = 1;
datum_block* last_block = &first_block;
// Every block in front of this one in the chain is full.
datum_block* first_free_hint = &first_block;

// Every heap block that still exists, chained or cut off; never destroyed, because threads may still free
// datums while the process exits.
std::unordered_set<const datum_block*>& heap_blocks() {
    static auto* blocks = new std::unordered_set<const datum_block*>;
    return *blocks;
}

datum_block* block_at(const datum* d) {
    auto* candidate = reinterpret_cast<const datum_block*>(reinterpret_cast<uintptr_t>(d) & ~(DATUM_BLOCK_ALIGN - 1));
    if (candidate != &first_block && !heap_blocks().contains(candidate)) return nullptr;
    auto offset = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(candidate->slots);
    if (offset >= sizeof(candidate->slots) || offset % sizeof(datum) != 0) return nullptr;
    return const_cast<datum_block*>(candidate);
}

bool is_chained(const datum_block* block) { return block->generation == pool_generation; }

// The lowest clear bit of the bitmap; the block has a free slot.
int lowest_free_slot(const datum_block* block) {
    for (int word = 0; word < 8; ++word) {
        uint64_t bits;
        memcpy(&bits, block->used_bits + 8 * word, sizeof bits);
        if (bits != ~uint64_t{0}) return 64 * word + std::countr_one(bits);
    }
    return -1;
}

void set_slot_bit(datum_block* block, int slot) { block->used_bits[slot / 8] |= uint8_t(1u << (slot % 8)); }
void clear_slot_bit(datum_block* block, int slot) { block->used_bits[slot / 8] &= uint8_t(~(1u << (slot % 8))); }
bool slot_bit(const datum_block* block, int slot) { return (block->used_bits[slot / 8] >> (slot % 8)) & 1u; }

// A new heap block at the end of the chain, with slot 0 taken.
datum_block* append_block() {
    void* memory = nullptr;
    if (posix_memalign(&memory, DATUM_BLOCK_ALIGN, sizeof(datum_block)) != 0) heap_exhausted();
    auto* block = new (memory) datum_block;
    block->free_count = DATUM_BLOCK_SLOTS - 1;
    memset(block->used_bits, 0, sizeof block->used_bits);
    block->used_bits[0] = 1;
    block->next_block = nullptr;
    block->prev_block = last_block;
    block->generation = pool_generation;
    block->chain_order = next_chain_order++;
    heap_blocks().insert(block);
    last_block->next_block = block;
    last_block = block;
    return block;
}

void unlink_and_free(datum_block* block) {
    datum_block* before = block->prev_block;
    before->next_block = block->next_block;
    if (block->next_block) block->next_block->prev_block = before;
    if (last_block == block) last_block = before;
    // the block before has a free slot, so the hint never points past it
    if (first_free_hint == block) first_free_hint = before;
    heap_blocks().erase(block);
    block->~datum_block();
    free(block);
}

}  // namespace

void heap_exhausted() {
    fputs("Out of memory: the heap is exhausted\n", stdout);
    fflush(stdout);
    abort();
}

void init_datum_pool() {
    datum_pool_lock.lock();
    pool_generation++;
    first_block.free_count = DATUM_BLOCK_SLOTS;
    memset(first_block.used_bits, 0, sizeof first_block.used_bits);
    first_block.next_block = nullptr;
    first_block.prev_block = nullptr;
    first_block.generation = pool_generation;
    first_block.chain_order = 0;
    last_block = &first_block;
    first_free_hint = &first_block;
    datum_pool_lock.reset();
}

datum* datum_alloc() {
    std::lock_guard<spin_lock> guard(datum_pool_lock);
    datum_block* block = first_free_hint;
    while (block && block->free_count == 0) block = block->next_block;
    if (!block) {
        block = append_block();
        first_free_hint = block;
        return &block->slots[0];
    }
    first_free_hint = block;
    int slot = lowest_free_slot(block);
    set_slot_bit(block, slot);
    block->free_count--;
    return &block->slots[slot];
}

void datum_free(datum* d) {
    std::lock_guard<spin_lock> guard(datum_pool_lock);
    datum_block* block = block_at(d);
    if (!block || !is_chained(block)) return;
    int slot = static_cast<int>(d - block->slots);
    // a slot given back twice would count a free slot twice
    if (!slot_bit(block, slot)) return;
    clear_slot_bit(block, slot);
    block->free_count++;
    if (block->chain_order < first_free_hint->chain_order) first_free_hint = block;
    if (block->free_count == DATUM_BLOCK_SLOTS && block != &first_block && block->prev_block->free_count != 0) {
        unlink_and_free(block);
    }
}

datum_block* datum_pool_first_block() { return &first_block; }

datum_block* datum_pool_block_of(const datum* d) {
    std::lock_guard<spin_lock> guard(datum_pool_lock);
    return block_at(d);
}

bool datum_pool_in_chain(const datum_block* block) {
    std::lock_guard<spin_lock> guard(datum_pool_lock);
    for (const datum_block* b = &first_block; b; b = b->next_block) {
        if (b == block) return true;
    }
    return false;
}
