// The datum pool. Each thread that makes datums takes them from a shard of its own: a chain of blocks with its own
// lock, in which slots are handed out from the first block in chain order that has a free slot, lowest clear bit
// first. The loading thread and the engine's starting thread use shard 0, whose first block is the static one; a
// run on one thread therefore sees exactly one chain. A datum goes back to the shard of its block, whichever thread
// releases it, so a shard's lock is only contended by frees from other threads.
//
// The chained blocks of a shard that have a free slot are kept in a min-heap by chain order, so that block is found
// without walking the full blocks in front of it, and blocks are aligned so that a slot finds its block from its
// own address.
#include "runtime/pool.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
#include "runtime/pool_test_hooks.h"
#endif

static_assert(std::endian::native == std::endian::little, "the bitmap is scanned as 64-bit little-endian words");
static_assert(DATUM_BLOCK_SLOTS == 64 * 8);

struct alignas(64) datum_pool_shard {
    // datums of this shard's blocks released by other threads, linked through their payload word; the owner takes
    // them back when it next allocates, so a free from another thread touches only this word
    std::atomic<datum*> remote_frees;
    spin_lock lock;              // guards everything below and the counts, bits and links of the shard's blocks
    datum_block* first;          // head of the chain; the static block for shard 0
    datum_block* last;           // block behind which the next new block goes
    std::vector<datum_block*> with_room;  // chained blocks with a free slot, a min-heap by chain order
};

namespace {

constexpr int SHARD_COUNT = 64;

// The static first block. All of its fields start at zero: it counts as full until init_datum_pool first runs. It
// lies in static storage aligned by hand: a static object aligned to 32 KiB would give the program a segment of
// that alignment, and debugging tools (valgrind) then cannot read the program's symbols.
alignas(64) unsigned char static_block_storage[sizeof(datum_block) + DATUM_BLOCK_ALIGN];

datum_block& static_block() {
    auto address = reinterpret_cast<uintptr_t>(static_block_storage);
    return *reinterpret_cast<datum_block*>((address + DATUM_BLOCK_ALIGN - 1) & ~(DATUM_BLOCK_ALIGN - 1));
}

datum_pool_shard shards[SHARD_COUNT];
std::atomic<uint32_t> pool_generation{0};  // blocks chained under an older generation are outside the chain
std::atomic<uint64_t> next_chain_order{1};
std::atomic<bool> shard_zero_taken{false};
bool pool_set_up = false;        // init_datum_pool has run at least once
bool first_block_retired = false;  // the static block held live datums at a reset and is out of use for good
std::atomic<uint32_t> next_shard{1};
thread_local datum_pool_shard* thread_shard = nullptr;

// Which aligned addresses are blocks: a two-level bitmap read without a lock, so a free can tell a slot of a block
// from any other address before it reads the block's header.
constexpr unsigned BLOCK_SHIFT = std::countr_zero(DATUM_BLOCK_ALIGN);
constexpr unsigned PAGE_BITS = 16;                 // blocks per bitmap page: 2^16
constexpr unsigned TOP_BITS = 48 - BLOCK_SHIFT - PAGE_BITS;
struct bitmap_page {
    std::atomic<uint64_t> words[(1u << PAGE_BITS) / 64];
};
std::atomic<bitmap_page*> block_pages[1u << TOP_BITS];

spin_lock registry_lock;  // guards the creation of bitmap pages and the set below
// Every heap block that still exists, chained or cut off, so that they stay reachable; never destroyed, because
// threads may still free datums while the process exits.
std::unordered_set<datum_block*>& heap_blocks() {
    static auto* blocks = new std::unordered_set<datum_block*>;
    return *blocks;
}

bool split_block_address(const void* block, size_t& top, size_t& bit) {
    auto number = reinterpret_cast<uintptr_t>(block) >> BLOCK_SHIFT;
    top = number >> PAGE_BITS;
    bit = number & ((1u << PAGE_BITS) - 1);
    return top < (1u << TOP_BITS);
}

void mark_block(datum_block* block, bool present) {
    size_t top, bit;
    if (!split_block_address(block, top, bit)) return;
    std::lock_guard<spin_lock> guard(registry_lock);
    bitmap_page* page = block_pages[top].load(std::memory_order_acquire);
    if (!page) {
        page = new bitmap_page{};
        block_pages[top].store(page, std::memory_order_release);
    }
    uint64_t mask = uint64_t{1} << (bit % 64);
    if (present) {
        page->words[bit / 64].fetch_or(mask, std::memory_order_release);
        heap_blocks().insert(block);
    } else {
        page->words[bit / 64].fetch_and(~mask, std::memory_order_release);
        heap_blocks().erase(block);
    }
}

bool is_heap_block(const void* block) {
    size_t top, bit;
    if (!split_block_address(block, top, bit)) return false;
    bitmap_page* page = block_pages[top].load(std::memory_order_acquire);
    return page && (page->words[bit / 64].load(std::memory_order_acquire) >> (bit % 64)) & 1u;
}

datum_pool_shard* shard_zero() { return &shards[0]; }

// A thread's shard, given at its first use: the first thread ever (the one that loads the program) and the thread
// that sets the pool up get shard 0; every other thread the next of the others in turn.
datum_pool_shard* my_shard() {
    if (thread_shard) return thread_shard;
    bool expected = false;
    if (shard_zero_taken.compare_exchange_strong(expected, true)) {
        thread_shard = shard_zero();
    } else {
        uint32_t n = next_shard.fetch_add(1, std::memory_order_relaxed);
        thread_shard = &shards[1 + n % (SHARD_COUNT - 1)];
    }
    return thread_shard;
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

void add_block_with_room(datum_pool_shard* shard, datum_block* block) {
    auto& heap = shard->with_room;
    heap.push_back(block);
    sift_up(heap, heap.size() - 1);
}

void remove_block_with_room(datum_pool_shard* shard, datum_block* block) {
    auto& heap = shard->with_room;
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
    auto* candidate = reinterpret_cast<datum_block*>(reinterpret_cast<uintptr_t>(d) & ~(DATUM_BLOCK_ALIGN - 1));
    if (candidate != &static_block() && !is_heap_block(candidate)) return nullptr;
    auto offset = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(candidate->slots);
    if (offset >= sizeof(candidate->slots) || offset % sizeof(datum) != 0) return nullptr;
    return candidate;
}

bool is_chained(const datum_block* block) {
    return block->generation == pool_generation.load(std::memory_order_relaxed);
}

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

// A new heap block at the end of the shard's chain, with slot 0 taken.
datum_block* append_block(datum_pool_shard* shard) {
    void* memory = nullptr;
    if (posix_memalign(&memory, DATUM_BLOCK_ALIGN, sizeof(datum_block)) != 0) heap_exhausted();
    auto* block = new (memory) datum_block;
    block->free_count = DATUM_BLOCK_SLOTS - 1;
    memset(block->used_bits, 0, sizeof block->used_bits);
    block->used_bits[0] = 1;
    block->next_block = nullptr;
    block->prev_block = shard->last;
    block->generation = pool_generation.load(std::memory_order_relaxed);
    block->chain_order = next_chain_order.fetch_add(1, std::memory_order_relaxed);
    block->room_position = -1;
    block->shard = shard;
    mark_block(block, true);
    if (shard->last) {
        shard->last->next_block = block;
    } else {
        shard->first = block;
    }
    shard->last = block;
    return block;
}

void unlink_and_free(datum_pool_shard* shard, datum_block* block) {
    datum_block* before = block->prev_block;
    before->next_block = block->next_block;
    if (block->next_block) block->next_block->prev_block = before;
    if (shard->last == block) shard->last = before;
    remove_block_with_room(shard, block);
    mark_block(block, false);
    block->~datum_block();
    free(block);
}

// Cuts a shard's chain off: its blocks keep their datums but are never used again. Blocks without a datum in use
// are freed, since nothing can refer to them.
void cut_off_chain(datum_pool_shard* shard) {
    datum_block* block = shard->first;
    while (block) {
        datum_block* next = block->next_block;
        block->room_position = -1;
        if (block != &static_block() && block->free_count == DATUM_BLOCK_SLOTS) {
            mark_block(block, false);
            block->~datum_block();
            free(block);
        }
        block = next;
    }
    shard->with_room.clear();
    shard->first = nullptr;
    shard->last = nullptr;
}

void reset_first_block(datum_pool_shard* shard) {
    datum_block& first = static_block();
    first.free_count = DATUM_BLOCK_SLOTS;
    memset(first.used_bits, 0, sizeof first.used_bits);
    first.next_block = nullptr;
    first.prev_block = nullptr;
    first.generation = pool_generation.load(std::memory_order_relaxed);
    first.chain_order = 0;
    first.room_position = -1;
    first.shard = shard;
    shard->first = &first;
    shard->last = &first;
    add_block_with_room(shard, &first);
}

// Until the pool is first set up, shard 0's chain is the static block alone, counted as full.
void ensure_shard_zero_chain() {
    datum_pool_shard* shard = shard_zero();
    if (!shard->first && !pool_set_up) {
        static_block().shard = shard;
        shard->first = &static_block();
        shard->last = &static_block();
    }
}

// A block that an engine start cut off hands out no slot again; once the last datum it kept is given back it is
// freed, so that a process that loads and runs program after program does not keep every run's constants.
void free_cut_off_slot(datum_block* block, int slot) {
    clear_slot_bit(block, slot);
    if (++block->free_count == DATUM_BLOCK_SLOTS && block != &static_block()) {
        mark_block(block, false);
        block->~datum_block();
        free(block);
    }
}

// Gives a slot of one of the shard's blocks back; the shard's lock is held.
void free_slot_locked(datum_pool_shard* shard, datum_block* block, datum* d) {
    int slot = static_cast<int>(d - block->slots);
    // a slot given back twice would count a free slot twice
    if (!slot_bit(block, slot)) return;
    if (!is_chained(block)) {
        free_cut_off_slot(block, slot);
        return;
    }
    clear_slot_bit(block, slot);
    if (block->free_count++ == 0) add_block_with_room(shard, block);
    if (block->free_count == DATUM_BLOCK_SLOTS && block != shard->first && block->prev_block->free_count != 0) {
        unlink_and_free(shard, block);
    }
}

void push_remote_free(datum_pool_shard* shard, datum* d) {
    datum* head = shard->remote_frees.load(std::memory_order_relaxed);
    do {
        d->c.generic.data = head;
    } while (!shard->remote_frees.compare_exchange_weak(head, d, std::memory_order_release,
                                                        std::memory_order_relaxed));
}

// The shard's lock is held.
void take_back_remote_frees(datum_pool_shard* shard) {
    if (!shard->remote_frees.load(std::memory_order_relaxed)) return;
    datum* d = shard->remote_frees.exchange(nullptr, std::memory_order_acquire);
    while (d) {
        auto* next = static_cast<datum*>(d->c.generic.data);
        datum_block* block = block_at(d);
        if (block && block->shard == shard) free_slot_locked(shard, block, d);
        d = next;
    }
}

}  // namespace

#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
namespace {
void (*heap_exhausted_hook)() = nullptr;
}
void set_heap_exhausted_hook(void (*hook)()) { heap_exhausted_hook = hook; }
#endif

void heap_exhausted() {
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
    if (heap_exhausted_hook) heap_exhausted_hook();
#endif
    fputs("Out of memory: the heap is exhausted\n", stdout);
    fflush(stdout);
    // other threads may still be running: leave at once, without running exit handlers under them
    std::_Exit(HEAP_EXHAUSTED_STATUS);
}

void report_failed_allocation() { heap_exhausted(); }

void init_datum_pool() {
    for (auto& shard : shards) shard.lock.lock();
    // Datums that an earlier run left alive in the static block (values made after that run's start and still
    // held) would be handed out again by a reset; the block is then left to them and shard 0 goes on with heap
    // blocks only.
    if (pool_set_up && !first_block_retired && static_block().free_count != DATUM_BLOCK_SLOTS) {
        first_block_retired = true;
    }
    pool_generation.fetch_add(1, std::memory_order_relaxed);
    for (auto& shard : shards) {
        // what other threads gave back lies in blocks that are cut off now
        shard.remote_frees.store(nullptr, std::memory_order_relaxed);
        cut_off_chain(&shard);
    }
    if (!first_block_retired) reset_first_block(shard_zero());
    pool_set_up = true;
    shard_zero_taken.store(true);
    thread_shard = shard_zero();
    for (auto& shard : shards) shard.lock.reset();
}

datum* datum_alloc() {
    datum_pool_shard* shard = my_shard();
    policy_lock_guard guard(shard->lock);
    take_back_remote_frees(shard);
    if (shard == shard_zero()) ensure_shard_zero_chain();
    auto& heap = shard->with_room;
    if (heap.empty()) {
        datum_block* block = append_block(shard);
        add_block_with_room(shard, block);
        return &block->slots[0];
    }
    datum_block* block = heap.front();
    int slot = lowest_free_slot(block);
    set_slot_bit(block, slot);
    if (--block->free_count == 0) remove_block_with_room(shard, block);
    return &block->slots[slot];
}

void datum_free(datum* d) {
    datum_block* block = block_at(d);
    if (!block) return;
    datum_pool_shard* shard = block->shard;
    if (!shard) return;
    if (shard != thread_shard) {
        push_remote_free(shard, d);
        return;
    }
    policy_lock_guard guard(shard->lock);
    free_slot_locked(shard, block, d);
}

#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS

void datum_pool_settle() {
    datum_pool_shard* shard = thread_shard;
    if (!shard) return;
    std::lock_guard<spin_lock> guard(shard->lock);
    take_back_remote_frees(shard);
}

datum_block* datum_pool_first_block() { return &static_block(); }

datum_block* datum_pool_block_of(const datum* d) { return block_at(d); }

bool datum_pool_in_chain(const datum_block* block) {
    // the block may have been freed, so it is only compared, never read
    for (auto& shard : shards) {
        std::lock_guard<spin_lock> guard(shard.lock);
        for (const datum_block* b = shard.first; b; b = b->next_block) {
            if (b == block) return is_chained(b);
        }
    }
    return false;
}

#endif
