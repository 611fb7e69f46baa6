#pragma once
// The datum pool's test hooks. They are compiled only with KAROVEL_TEST_HOOKS, which the unit tests' build sets
// (karovel_test_hooks_cmd and _win); the programs contain none of them.
#if !defined(KAROVEL_TEST_HOOKS) || !KAROVEL_TEST_HOOKS
#error "runtime/pool_test_hooks.h is for the tests only: link karovel_test_hooks_cmd or karovel_test_hooks_win"
#endif

#include "runtime/pool.h"

// Takes back at once the slots of the calling thread's chain that other threads gave back, so a test can count
// slots.
void datum_pool_settle();
// The first block, and the block (in the chain or not) that holds d, or null.
datum_block* datum_pool_first_block();
datum_block* datum_pool_block_of(const datum* d);
// Whether a block is in the chain that allocations and frees use.
bool datum_pool_in_chain(const datum_block* block);

// Called instead of ending the process when an allocation fails (null: end it, as the programs do). The fuzz
// target throws from it, so that a run out of memory ends only that input.
void set_heap_exhausted_hook(void (*hook)());
