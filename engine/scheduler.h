#pragma once
// Ready queues, worker threads, and the start and stop of the engine.
#include <atomic>
#include <cstdint>

struct instance;
struct program;
struct datum;

// 1 while the engine runs; clearing it is how every stop is expressed.
extern std::atomic<int16_t> running;

// Starts the engine on prog's Main. With run_on_caller set, the calling thread becomes a worker thread and the
// call returns after the engine has stopped. Thread count <= 0 means the default of 4. The words are accepted and
// not used.
void interp_start(int32_t thread_count, int16_t run_on_caller, int32_t word_count, char** words, program* prog);

// Queues ready calls of one instance.
void add_queue(int32_t worker_num, instance* inst);
void add_queue_batch(const int32_t* worker_nums, int32_t count, instance* inst);

// Completion callback of every top-level Main instance; data (a Program datum, or null) is released.
void program_finished(instance* parent, int32_t worker_num, instance* inst, void* data);
// Adds one to the count of running top-level programs (a run started at run time).
void program_started();

// The stop used by End: clears running, wakes every thread.
void stop_engine();
// The stop after a fatal error: clears running and wakes every waiting thread.
void stop_running();
