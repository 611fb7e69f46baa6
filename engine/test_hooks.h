#pragma once
// The engine's test hooks. They are compiled only with KAROVEL_TEST_HOOKS, which the unit tests' build sets
// (karovel_test_hooks_cmd and _win); the programs contain none of them.
#if !defined(KAROVEL_TEST_HOOKS) || !KAROVEL_TEST_HOOKS
#error "engine/test_hooks.h is for the tests only: link karovel_test_hooks_cmd or karovel_test_hooks_win"
#endif

#include <cstdint>

struct instance;

// The queues of an engine of `threads` worker threads, made without starting any thread. The calling thread takes
// the part of worker 0. Calls queued before are dropped.
void prepare_engine_queues(int32_t threads);
// The same for one worker thread under the one-thread policy: plain counts and stores, and the one queue of the run.
// The next prepare_engine_queues, or a run's start, chooses again.
void prepare_engine_queues_alone();
// Runs ready calls on the calling thread until no queue has any, without waiting.
void drain_ready_calls();
// After this many more calls the engine stops as End stops it (negative: no limit). The fuzz target's step budget.
// The one-thread loop spends it only where engine/instance.cpp is compiled with the hooks too, as the fuzz build
// compiles everything; the unit tests link only this file's hooks.
void set_call_budget(int64_t calls);
// Spends one call of that budget for the call (worker_num, inst) about to run: false once the budget is spent, and
// then the call is left in the queue and the engine stopped. The one-thread loop asks before every call it runs.
bool spend_call_budget_on(int32_t worker_num, instance* inst);
// After a run on the calling thread has ended, or was abandoned by an exception thrown out of interp_start: drops
// the calls the calling thread kept, hands over its profile, releases its constant copies and the run's stores,
// and frees the run's queues and record once every thread it created has left (calls left in the queues are
// dropped with them; their instances stay). Nothing of the run then refers to its program, which can be freed.
// With threads still in the run, only the calling thread's part is done.
void retire_engine_run();
