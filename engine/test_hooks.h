#pragma once
// The engine's test hooks. They are compiled only with KAROVEL_TEST_HOOKS, which the unit tests' build sets
// (karovel_test_hooks_cmd and _win); the programs contain none of them.
#if !defined(KAROVEL_TEST_HOOKS) || !KAROVEL_TEST_HOOKS
#error "engine/test_hooks.h is for the tests only: link karovel_test_hooks_cmd or karovel_test_hooks_win"
#endif

#include <cstdint>

// The queues of an engine of `threads` worker threads, made without starting any thread. The calling thread takes
// the part of worker 0. Calls queued before are dropped.
void prepare_engine_queues(int32_t threads);
// Runs ready calls on the calling thread until no queue has any, without waiting.
void drain_ready_calls();
// After this many more calls the engine stops as End stops it (negative: no limit). The fuzz target's step budget.
void set_call_budget(int64_t calls);
