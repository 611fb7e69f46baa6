// The datum pool. Slots are handed out from the first block in chain order that has a free slot, lowest clear bit
// first. The chained blocks with a free slot are kept in a min-heap by chain order, so that block is found
// without walking the full blocks in front of it, and heap blocks are aligned so that a slot finds its block from
// its own address.
#include "runtime/pool.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the bitmap is scanned as 64-bit little-endian words");
static_assert(DATUM_BLOCK_SLOTS == 64 * 8);

namespace {

// All of its fields start at zero: it counts as full until init_datum_pool first runs.
alignas(DATUM_BLOCK_ALIGN) datum_block first_block;

spin_lock datum_pool_lock;  // guards everything below and every chained block's counts, bits and links
uint32_t pool_generation;   // blocks chained under an older generation are outside the chain
uint64_t next_chain_order = 1;
datum_block* last_block = &first_block;

// Every heap block that still exists, chained or cut off; never destroyed, because threads may still free
// datums while the process exits.
std::unordered_set<const datum_block*>& heap_blocks() {
    static auto* blocks = new std::unordered_set<const datum_block*>;
    return *blocks;
}

// The chained blocks that have a free slot, a min-heap by chain order; each block knows its room_position.
std::vector<datum_block*>& blocks_with_room() {
    static auto* blocks = new std::vector<datum_block*>;
    return *blocks;
}

bool comes_first(const datum_block* a, const datum_block* b) { return a->chain_order < b->chain_order; }

void place_with_room(std::vector<datum_block*>& heap, size_t i, datum_block* block) {
    heap[i] = block;
    block->room_position = static_cast<int32_t>(i);
}

void sift_up(std::vector<datum_block*>& heap, size_t i) {
    datum_block* block = heap[i];
    while (i > 0 && comes_first(block, heap[(i - 1) / 2])) {
        place_with_room(heap, i, heap[(i - 1) / 2]);
        i = (i - 1) / 2;
    }
    place_with_room(heap, i, block);
}

void sift_down(std::vector<datum_block*>& heap, size_t i) {
    datum_block* block = heap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= heap.size()) break;
        if (child + 1 < heap.size() && comes_first(heap[child + 1], heap[child])) child++;
        if (!comes_first(heap[child], block)) break;
        place_with_room(heap, i, heap[child]);
        i = child;
    }
    place_with_room(heap, i, block);
}

void add_block_with_room(datum_block* block) {
    auto& heap = blocks_with_room();
    heap.push_back(block);
    sift_up(heap, heap.size() - 1);
}

void remove_block_with_room(datum_block* block) {
    auto& heap = blocks_with_room();
    auto i = static_cast<size_t>(block->room_position);
    block->room_position = -1;
    datum_block* moved = heap.back();
    heap.pop_back();
    if (moved == block) return;
    place_with_room(heap, i, moved);
    sift_up(heap, i);
    sift_down(heap, static_cast<size_t>(moved->room_position));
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
    block->room_position = -1;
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
    remove_block_with_room(block);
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
    // the blocks that had room are cut off now
    for (datum_block* block : blocks_with_room()) block->room_position = -1;
    blocks_with_room().clear();
    first_block.room_position = -1;
    add_block_with_room(&first_block);
    datum_pool_lock.reset();
}

datum* datum_alloc() {
    std::lock_guard<spin_lock> guard(datum_pool_lock);
    auto& heap = blocks_with_room();
    if (heap.empty()) {
        datum_block* block = append_block();
        add_block_with_room(block);
        return &block->slots[0];
    }
    datum_block* block = heap.front();
    int slot = lowest_free_slot(block);
    set_slot_bit(block, slot);
    if (--block->free_count == 0) remove_block_with_room(block);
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
    if (block->free_count++ == 0) add_block_with_room(block);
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
