#pragma once
// The run-time state of one activation of a custom worker's body.
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "engine/exec_context.h"

struct datum;
struct worker_def;
struct instance;
struct transaction;
struct body_layout;
struct program;

// The pointers first, then the 32-bit fields: the record is 64 bytes without padding, and it heads every block; the
// call states follow it (instance_states).
struct instance {
    worker_def* def;          // the custom worker being run
    completion_callback callback;
    void* callback_data;
    instance* parent;         // the instance whose body holds the call that created this one
    // Its own global-store transaction (whose owner is this instance: own_transaction), else the writing
    // transaction of a caller up the chain of parents, which a transaction of this instance joins (it outlives this
    // instance, since a caller ends only after its calls), or null.
    struct transaction* transaction_link;
    // The performance counter at creation (console build, profile on) in the bits below ENDS_PLAINLY, which no
    // counter reaches; OWNED_BY_MAKER is set while only the thread that made the instance can reach it, and
    // TAKE_OVER_UNDER_WAY while another thread takes it over (engine/sharing.h); ENDS_PLAINLY is chosen at the start
    // and never changes. One word, as the record is full: once the instance is made, only a thread taking it over
    // changes it, by atomic steps.
    std::atomic<int64_t> start_ticks_and_owned;
    const body_layout* layout;         // where each call state lies and what the body's wires are; null for a host
    int32_t worker_num;       // that call's entry index in the parent's body; -1 at top level
    // entries queued or taken by a thread and not yet finished; the instance ends when it falls to 0. A queued
    // call needs no count of its own: it is already counted here from the moment it became ready.
    std::atomic<int32_t> in_progress;
};

// In start_ticks_and_owned: no thread but the instance's maker has reached it yet.
constexpr int64_t OWNED_BY_MAKER = int64_t{1} << 62;
// In start_ticks_and_owned: a thread took the instance over from its maker and waits until the maker is done with it.
constexpr int64_t TAKE_OVER_UNDER_WAY = int64_t{1} << 61;

// In start_ticks_and_owned: the end under one thread may take its short way without a look at the record, as
// nothing the way depends on can change while the instance runs: a custom worker's call (call_done_callback) in a
// parent, outside transactions, of a body whose one output is all it leaves in its slots (ends_with_one_output).
constexpr int64_t ENDS_PLAINLY = int64_t{1} << 60;

inline int64_t instance_start_ticks(const instance* inst) {
    return inst->start_ticks_and_owned.load(std::memory_order_relaxed) &
           ~(OWNED_BY_MAKER | TAKE_OVER_UNDER_WAY | ENDS_PLAINLY);
}
// Whether the end under one thread may take its short way (ENDS_PLAINLY).
inline bool ends_plainly(const instance* inst) {
    return (inst->start_ticks_and_owned.load(std::memory_order_relaxed) & ENDS_PLAINLY) != 0;
}
// seq_cst: read inside a window, against a take-over's clearing (engine/sharing.h); a plain load all the same
inline bool owned_by_maker(const instance* inst) {
    return (inst->start_ticks_and_owned.load(std::memory_order_seq_cst) & OWNED_BY_MAKER) != 0;
}

// One count of an instance's in_progress on its way: the count of the run of one of its entries, which goes on with
// the first call that the run's outputs make ready; the count of a call in its parent, which the called instance's end
// holds while it delivers its outputs; the count an instance's creator holds while it queues the first calls.
// Move-only, so that no count is passed on twice: add_queue_batch_held gives it to a queued call, pass_on() to a call
// that finishes elsewhere or to a caller that ends it itself, and end() ends it (cleanup_check), which may end the
// instance and its callers. Going out of scope ends nothing: an exception that leaves a run (out of memory in the
// fuzz target) must not end instances while it unwinds. An empty holder has nothing to pass on.
class unfinished_call {
public:
    unfinished_call() = default;
    explicit unfinished_call(instance* counted) : inst_(counted) {}
    unfinished_call(unfinished_call&& other) noexcept : inst_(std::exchange(other.inst_, nullptr)) {}
    unfinished_call(const unfinished_call&) = delete;
    unfinished_call& operator=(const unfinished_call&) = delete;
    unfinished_call& operator=(unfinished_call&&) = delete;
    // Whether it still holds its count.
    bool held() const { return inst_ != nullptr; }
    // The instance whose count it holds, or null.
    instance* counted() const { return inst_; }
    // The count goes elsewhere, and the instance is returned: this holder no longer has it.
    instance* pass_on() { return std::exchange(inst_, nullptr); }
    // Ends the count it holds, if any.
    void end();
    // Takes the count other holds, if any, which leaves it empty. This holder holds none before.
    void take_back(unfinished_call& other) { inst_ = other.pass_on(); }

private:
    instance* inst_ = nullptr;
};

// Calls f with a holder of the count that held holds, which gets back what f left in it: held's own address is
// never taken, so that a loop that runs calls can keep it in a register while only the rare ways out of line see
// the copy on the stack.
template <class F>
[[gnu::always_inline]] inline decltype(auto) with_count_out_of_line(unfinished_call& held, F&& f) {
    unfinished_call lent(held.pass_on());
    if constexpr (std::is_void_v<decltype(f(lent))>) {
        f(lent);
        held.take_back(lent);
    } else {
        auto result = f(lent);
        held.take_back(lent);
        return result;
    }
}

// One entry's state in an instance is its slots: its inputs, then for an input entry the input it has not produced
// yet (an output entry keeps the output it was given in its input slot). Producers fill an empty slot by a
// compare-and-swap. An entry that two fills or more make ready, or its control input alone, also has a count of the
// fills since it last became ready, among the counts after every entry's slots; its control input is a bit of that
// count. An entry without slots (a constant without a control input) has no call state at all: it never holds
// anything.

// The call states of inst, just after its record; a host instance has none (its layout is null).
inline char* instance_states(instance* inst) { return reinterpret_cast<char*>(inst + 1); }

// Marks an input slot whose value a run took, or a control input that arrived: it counts as filled, but holds no
// reference (a control input's value is never read).
extern datum* const CONSUMED_SLOT;

// The slots of entry index's call state in inst.
datum** call_state_at(instance* inst, int32_t index);
// The entries of inst's body when inst was made; 0 for a host instance.
int32_t instance_entry_count(const instance* inst);
// Input slots of entry index's call state in inst.
int32_t call_state_slots(const instance* inst, int32_t index);
// The slot of entry index's value in inst: an input entry's input, an output entry's output.
datum** call_state_value(instance* inst, int32_t index);

// Rebuilds the wire lookup lists of every custom worker's body.
void make_lookup_arrays(program* prog);

// Creates an instance of the custom worker def and queues its ready entries. params (at least def's num_inputs
// long, or null) are taken over. Returns null when a global store that def uses has no value. Any other result may
// already have ended on another thread (or at once, when no entry was ready): only compare it with null.
instance* init_custom_worker(int32_t worker_num, instance* parent, worker_def* def, completion_callback callback,
                             void* callback_data, datum** params);
// What the run of one ready entry came to.
constexpr int32_t ENTRY_RUN_DONE = 0;      // the caller ends the run's count of the instance with cleanup_check
constexpr int32_t ENTRY_RUN_GOES_ON = 1;   // the call finishes elsewhere, or the count went with a call made ready
// Runs one ready entry: ENTRY_RUN_DONE, ENTRY_RUN_GOES_ON (or a builtin's own positive code, taken the same way),
// or negative when a fatal error stopped the engine. The several-thread loop runs the calls of owned instances by
// run_owned_calls instead.
int32_t process_worker(int32_t worker_num, instance* inst);
// For a worker of several inside its window (engine/sharing.h): runs call *next, of an instance the worker owns, each
// call ended as the caller of process_worker would; with `chain`, then each call the worker kept for itself
// (take_kept_call, counted in its kept calls) for as long as it is of an owned instance and the engine runs. *next is
// left holding the kept call taken but not run (of a shared instance, or one that a stop left; also the first call
// itself when a taker took its instance over before it ran), or worker number -1 when nothing was left. Returns the
// instance of a call that failed fatally (the engine has stopped), which keeps its count for good, else null; no
// kept call is taken after it.
instance* run_owned_calls(struct queue_entry* next, bool chain);
// Under the one-thread policy, with q the run's one queue: runs call e, then the calls of q in its order, each ended
// as the caller of process_worker would, until q is empty or alone_run_goes_on is cleared (a stop, or the policy's
// end). Returns the instance of a call that failed fatally (the engine has stopped), which keeps its count for good,
// else null.
instance* run_ready_alone(struct ready_queue* q, struct queue_entry e);
// Delivers the outputs of entry worker_num along the body's wires and releases the caller's references to them
// (the entry's num_outputs of them). For a host instance (no call states) nothing is delivered or released: use
// process_outputs_n there.
void process_outputs(datum** outputs, int32_t worker_num, instance* inst);
// The same for an array of count outputs, all of which are released; outputs beyond the entry's are dropped.
void process_outputs_n(datum** outputs, int32_t count, int32_t worker_num, instance* inst);
// One entry of the instance is done; the last one ends the instance, and an ending chain of parents is ended in a
// loop, not by recursion.
void cleanup_check(int32_t worker_num, instance* inst);
// cleanup_check after a run of one of inst's entries by a worker loop, which reached inst as the run did.
void cleanup_check_of_run(instance* inst);
// Ends a finished instance (and, in turn, parents that finish with it).
void cleanup_custom_worker(instance* inst);
// Completion callbacks: outputs to the parent's consumers, or packed into one List (Do@Worker).
void call_done_callback(instance* parent, int32_t worker_num, instance* child, void* data);
void list_done_callback(instance* parent, int32_t worker_num, instance* child, void* data);
