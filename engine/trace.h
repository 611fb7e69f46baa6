#pragma once
// The wire trace of karovel_trace: every run of an entry, every value delivered along a wire, every instance and
// every transaction's commit or retry, written at the end as trace-event JSON, with a summary on standard error.
//
// Only the engine's copy built for karovel_trace has it: instance.cpp, worker_threads.cpp, stores.cpp and trace.cpp
// compiled with KAROVEL_TRACE=1. The interpreters' engine holds none of it (their hook points compile to nothing).
#if !defined(KAROVEL_TRACE) || !KAROVEL_TRACE
#error "engine/trace.h is only for the tracing build (KAROVEL_TRACE=1)"
#endif

#include <cstdint>
#include <string>
#include <vector>

struct datum;
struct instance;
struct worker_def;

// ---- what the tool calls ----

// Starts recording; the clock of the trace starts here.
void trace_begin();
// Writes the trace file (trace-event JSON) to path; false, having said why on standard error, when it cannot.
bool trace_write(const std::string& path);
// The summary, as the lines written to standard error at the end of a run.
std::string trace_summary();
// Whether the run was stopped because it could make no more progress.
bool trace_made_no_progress();

// ---- what the engine calls (the hook points) ----

// An instance was made (serial numbers count from 1) and ended. An ending instance reports first the entries that
// still wait (see trace_waiting_entry).
void trace_instance_made(instance* inst);
void trace_instance_ended(instance* inst, bool retried);

// One run of an entry. A scope: the constructor notes the start, the destructor the end; the instance is read only
// by the constructor (by the end it may be gone).
struct trace_run_scope {
    trace_run_scope(instance* inst, int32_t worker_num);
    ~trace_run_scope();
    trace_run_scope(const trace_run_scope&) = delete;
    trace_run_scope& operator=(const trace_run_scope&) = delete;
    void call_goes_on() { goes_on = true; }  // a call whose instance or builtin finishes later
    uint64_t slice;
    uint64_t instance_serial;
    int32_t worker_num;
    double start_us;
    bool goes_on = false;
};

// The outputs of entry worker_num of inst are being delivered (until trace_delivery_done): each value stored in a
// consumer's slot is then a delivery. The value is borrowed.
void trace_delivering(instance* inst, int32_t worker_num);
void trace_delivered(int32_t to, int32_t input, const datum* value);
void trace_delivery_done();
struct trace_delivery_scope {
    trace_delivery_scope(instance* inst, int32_t worker_num) { trace_delivering(inst, worker_num); }
    ~trace_delivery_scope() { trace_delivery_done(); }
    trace_delivery_scope(const trace_delivery_scope&) = delete;
    trace_delivery_scope& operator=(const trace_delivery_scope&) = delete;
};

// A call that went on (a custom worker, a builtin that finishes later) delivered its outputs at last.
void trace_call_finished(instance* inst, int32_t worker_num);

// The transaction of an ending instance committed, or its worker runs again.
void trace_transaction(instance* inst, bool committed);

// An entry that never got what it waits for, found when its instance ends or when the engine can do no more.
struct waiting_entry {
    int32_t entry;
    std::vector<std::string> lacks;  // "input 1 (from Fn)", "input 0 (nothing is wired to it)"
};
void trace_waiting_entries(instance* inst, const std::vector<waiting_entry>& waiting);

// What the entries of inst that never ran still lack, reported with trace_waiting_entries (instance.cpp).
void trace_report_waiting_of(instance* inst);

// The engine can make no more progress though the program has not ended: no call is ready or running and no side
// thread (a listener) can bring any. Reports what waits in every instance still alive and stops the engine.
void trace_engine_stuck();
// The instances alive now, for the stuck report.
std::vector<instance*> trace_live_instances();
