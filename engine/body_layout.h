#pragma once
// Inside the engine: the layout of a body, the form its instances run from. It is rebuilt with the body's lookup
// lists whenever the body changed: where each call state lies in an instance's block, how many input slots it has,
// what each entry runs (its callee or constant, its name) and the body's wires grouped by the entry they leave. An
// instance keeps the layout it was made with and a run reads nothing else of the body, so a body changed at run time
// never changes a running instance.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "model/worker_def.h"

struct custom_worker;
struct datum;
struct worker_def;
struct wire_step;
struct sole_output_delivery;

// What the run of an entry under one thread does, chosen when the layout is made: the kinds that nearly every run
// is have a short way of their own, and `general` takes the full run (rooms, globals, calls of many inputs or with a
// control input, anything else that is rare).
enum class entry_op : uint8_t {
    general,
    constant,                // a constant without a control input: gives its value
    constant_after_control,  // a constant whose control input, a bit of its count, let it run
    made_once,               // a constant that is a value made once (a small number), which no count is kept for
    made_once_after_control, // the same with a control input
    input_once,              // an input entry without a control input: gives its input, once
    input_after_control,     // an input entry whose control input (a bit of its count) let it run again
    local,                   // a local: passes the value on (a control input is a bit of its count)
    output,                  // an output entry without a control input: the value stays in its slot for the caller
    call_one,                // a call of one input on a few params slots (a control input is a bit of its count)
    call_two,                // a call of two inputs, the same
    branch,                  // a call of If, whose Yes No is passed on in line when the profile is not timing it
    call_custom,             // a call of a custom worker by name, of one or two inputs, on a few params slots
};

// 128 bytes: a run finds its entry's record by a shift of the entry's number rather than a multiply.
struct alignas(128) entry_layout {
    uint32_t offset;      // bytes from the start of the call states to the entry's first slot
    uint32_t count_offset;  // counts_fills: bytes from the start of the call states to its count of fills
    int32_t type;         // ENTRY_...
    entry_op op;          // its run under one thread
    // What the one-thread run jumps on: op, and for an op that gives one value along one wire, the kind of that
    // wire's step (run_code_of), or along several wires that are all fills of one kind, that kind
    // (run_code_of_steps), so that one jump chooses both.
    uint8_t run_code;
    int32_t num_inputs;   // input slots of the call state
    int32_t num_outputs;
    int32_t need;         // fills that make the entry ready: its inputs, and 1 more with a control input
    int32_t capacity;     // params slots a run needs: the most that whatever it may run reads or writes
    int32_t io_num;       // ENTRY_INPUT and ENTRY_OUTPUT: the worker's input or output number
    int32_t first_wire;   // its outgoing wires: wires[first_wire .. end_wire)
    int32_t end_wire;
    // One input, no control input, and one wire into it: its slot has a single producer, so it is taken and
    // reopened without the call state's lock.
    bool single_feed;
    // Two fills or more make it ready, or its control input alone: it has a count of the fills since it last became
    // ready, at count_offset. Every slot is filled by one compare-and-swap; an entry that one input makes ready
    // needs no count.
    bool counts_fills;
    bool last_of_input;  // ENTRY_INPUT: the last entry of its input number, which takes the caller's reference
    bool moves_only;     // a constant, local, input or output: its run only moves a value
    // Bit o: the entry runs at most once in an instance, and some entries that may hold values can only ever run
    // through its output o (one of the first KILLING_OUTPUTS). When that output stays empty, those entries can never
    // run, and what they hold is released at once.
    uint8_t kill_outputs;
    // The one entry all its outgoing wires lead to, or -1 (none, or several): then its delivery is a single step.
    int32_t sole_consumer;
    // Two outputs or more and no sole consumer: where its wires grouped by output begin in the layout's
    // output_wire_start, else -1.
    int32_t by_output;
    // It counts fills and has a control input: that input is a bit of its count (CONTROL_ARRIVED), not a slot.
    bool control_in_count;
    // control_in_count, and its control input has one wire, from an entry that runs at most once: the control
    // arrives at most once, so nothing but its one arrival and this entry's run ever writes the bit.
    bool control_once;
    // ENTRY_INPUT and ENTRY_OUTPUT: the slot of the value it holds, or -1: an input entry's last slot, an output
    // entry's input slot (its value stays where it arrived)
    int32_t value_slot;
    int32_t state_slots;   // slots of its call state; 0: it has no call state, since it never holds anything
    // The one-thread form of its outgoing wires: steps .. steps_end in the layout's steps.
    const wire_step* steps;
    const wire_step* steps_end;
    bool one_output;  // one output and wires from it: the one-thread delivery walks its steps with that value
    int8_t steps_kind;  // the wire_step_kind that all its steps share, or -1
    bool one_wire;    // one output and one wire: the one-thread delivery is a single step
    union {
        worker_def* callee;  // ENTRY_CALL: the worker it calls
        datum* constant;     // ENTRY_CONSTANT: its value, borrowed from the body's entry, which holds it while the
                             // program lives
    };
    // ENTRY_CALL of a magic method, the dispatch cache: the method its last call resolved to, or null. The only
    // field that changes once the layout is made, read and written through std::atomic_ref; a new layout of the
    // body starts with an empty cache.
    mutable worker_def* cached_method;
    // by_output >= 0: its records in the layout's sole_outputs, one per output (the one-thread delivery when that
    // output alone fired), else null
    const sole_output_delivery* sole_outputs;
};
static_assert(sizeof(entry_layout) == 128, "a run finds an entry's record by a shift of its number");
// In the count of fills of an entry with a control input: the control input arrived since the entry last ran. The
// bits below it count the fills, which stay far below it.
constexpr int32_t CONTROL_ARRIVED = 1 << 30;
constexpr int32_t KILLING_OUTPUTS = 8;  // the bits of kill_outputs, which fits beside the flags

// Entries that can never run once `output` of an entry that runs at most once stayed empty: what they may hold is
// let go by the steps dead_slots[first .. end).
struct kill_set {
    int32_t output;
    int32_t first;
    int32_t end;
};

// What letting go of one slot of an entry that can never run takes. Each is numbered as the address that the slot
// is left holding (the marker of a taken value is the address 1), so that the release stores it without a choice.
enum class dead_action : uint8_t {
    empty_value = 0,  // an input entry's value slot: emptied
    mark_taken = 1,   // an input slot that a value may still reach: it is left holding the marker, so that
                      // the value is dropped by its producer
};

// One step of a kill set, in the order of the entries and of their slots.
struct dead_slot {
    uint32_t offset;  // bytes from the start of the call states to the slot
    dead_action action;
};

// A wire, with what its delivery needs of its consumer, so that a delivery reads the wire alone.
struct layout_wire {
    int32_t to;
    int32_t output;
    int32_t input;        // -1: the control input
    bool last_of_output;  // the last wire of its output: the output's own reference can move into the slot
    bool to_counts_fills; // the consumer's counts_fills
    bool to_moves_only;   // the consumer's moves_only
    int32_t slot;         // the consumer's slot it fills: its input, or -1: the control input, a bit of the count
    uint32_t to_offset;   // the consumer's offset: bytes from the start of the call states to its first slot
    uint32_t to_count_offset;  // the consumer's count_offset
    int32_t to_need;      // the consumer's need
    int32_t run;          // this wire and those after it of the same entry that lead to the same consumer
    // The one wire into its slot, from an entry that runs at most once, and no release of a dead entry marks the
    // slot: nothing else writes the slot while it is empty, so several threads fill it by a plain store. A wire
    // into a control input kept in the count: the consumer's control_once.
    bool only_filler;
};

// What delivering one wire takes under the one-thread policy, decided once when the layout is built, so that the
// delivery of a value asks nothing else about the wire or its consumer.
enum class wire_step_kind : uint8_t {
    fill,          // fills an empty input slot of a consumer that this one fill makes ready
    fill_counted,  // fills an empty input slot, then counts one fill of its consumer
    control_once,  // a control input kept in the count that arrives at most once: its bit and its fill in one add
    control,       // a control input kept in the count that may arrive again: counted when its bit was clear
    // a control input that arrives at most once into an entry that waits for nothing else: the entry is ready at
    // once, and the one thread keeps no count of it (its run, a short way, clears no bit either). Never folded into
    // a run code.
    control_alone,
};

// The run code of an entry whose run is op and whose one output goes along one wire whose step is `one_step` (or
// none, for any other entry, or when op does not fold the step in).
constexpr int32_t RUN_STEP_CHOICES = 7;  // none, the first four kinds of one wire, the two fills of several (below)
inline constexpr uint8_t run_code_of(entry_op op, wire_step_kind one_step) {
    return static_cast<uint8_t>(static_cast<int32_t>(op) * RUN_STEP_CHOICES + 1 + static_cast<int32_t>(one_step));
}
// The run code of an entry whose run is op and whose one output goes along several wires whose steps are all the
// fill `steps` (fill or fill_counted): a value that several consumers take.
inline constexpr uint8_t run_code_of_steps(entry_op op, wire_step_kind steps) {
    return static_cast<uint8_t>(static_cast<int32_t>(op) * RUN_STEP_CHOICES + 5 + static_cast<int32_t>(steps));
}
inline constexpr uint8_t run_code_of(entry_op op) {
    return static_cast<uint8_t>(static_cast<int32_t>(op) * RUN_STEP_CHOICES);
}

// A wire as the one-thread delivery runs it: the step it is, and what the step touches as offsets from the start
// of the call states. body_layout::steps and output_steps hold one per wire of wires and output_wires, at the same
// index.
struct wire_step {
    wire_step_kind kind;
    bool last_of_output;  // the last wire of its output: the output's own reference can move into the slot
    bool to_moves_only;   // the consumer's moves_only
    int32_t output;
    int32_t to;
    int32_t input;   // -1: the control input
    uint32_t slot;   // fill kinds: bytes from the start of the call states to the slot
    uint32_t count;  // counted kinds: bytes from the start of the call states to the consumer's count of fills
    int32_t need;    // counted kinds: the consumer's need
    // Counted kinds: the count that makes the consumer ready, its need, plus the control bit when it has a control
    // input: until that input arrives its bit is clear and its other fills stay below the need, so no mask is needed.
    int32_t ready_at;
};

// What the one-thread delivery of an entry of several outputs does when one output alone fired: it lets go of what
// can never run now, by the steps of the kill sets of its other outputs (in kill set order), and walks the steps of
// that output's wires alone.
struct sole_output_delivery {
    const dead_slot* dead;
    const dead_slot* dead_end;
    const wire_step* steps;
    const wire_step* steps_end;
    int8_t steps_kind;  // the wire_step_kind that all its steps share, or -1
};

// An input or output entry, with what handing out an input or gathering an output needs of it.
struct io_entry {
    int32_t io_num;         // the worker's input or output number
    uint32_t value_offset;  // bytes from the start of the call states to the slot of the value it holds
    bool last_of_input;     // an input entry: the last of its input number, which takes the caller's reference
};

constexpr int32_t RUN_FEW_PARAMS = 4;  // a run of at most this many params slots clears them all at once
constexpr int32_t READY_BATCH = 32;  // calls queued together at most, marked by the bits of one 32-bit mask

struct body_layout {
    int32_t num_workers;
    int32_t block_class;             // the size class of its instances' blocks (engine/instance_blocks.h)
    int64_t states_bytes;            // bytes of all call states: every entry's slots, then the fill counts
    std::vector<entry_layout> entries;
    std::vector<layout_wire> wires;  // grouped by the entry they leave, in wire order
    // The wires of each entry with by_output >= 0 again, grouped by output, in wire order within each output, and
    // with the runs into one consumer counted within it: output o's are output_wires[output_wire_start[by_output +
    // o] .. output_wire_start[by_output + o + 1]). When one output alone fired (an If), the delivery walks its wires
    // only; the entries it makes ready are the same, in the same order.
    std::vector<layout_wire> output_wires;
    std::vector<int32_t> output_wire_start;
    // The one-thread form of wires and output_wires, index for index.
    std::vector<wire_step> steps;
    std::vector<wire_step> output_steps;
    // Per output o of an entry with by_output >= 0, at by_output + o: what the one-thread delivery does when o alone
    // fired (an If).
    std::vector<sole_output_delivery> sole_outputs;
    std::vector<dead_slot> sole_output_dead;  // the dead steps that sole_outputs point into
    std::vector<int32_t> ready_at_start;  // entries without inputs or control input, in entry order
    int32_t first_calls_in_one_batch;     // the count of ready_at_start when they fit one batch (1 to READY_BATCH), else 0
    // per batch of READY_BATCH of ready_at_start, bit i: the batch's entry i only moves a value
    std::vector<uint32_t> ready_moves_only;
    // ready_at_start without its input entries and constants, and its batches' moves_only bits: what an instance
    // that a worker of several owns queues at its start, where those entries give their values at once
    std::vector<int32_t> queued_when_owned;
    std::vector<uint32_t> queued_when_owned_moves_only;
    std::vector<io_entry> input_entries;   // ENTRY_INPUT entries, in entry order
    // n when the input entries' numbers are exactly 0 .. n - 1, each at least once: with n inputs given, every one
    // is taken over by its last entry and none is left to release. -1 otherwise.
    int32_t inputs_covered;
    // 1 or 2 when the worker's one input has that many entries (inputs_covered is 1), else 0: a start under one
    // thread hands that input to them without the loop over input_entries, at these offsets from the start of the
    // call states, in entry order.
    int32_t lone_input_entries = 0;
    uint32_t lone_input_offsets[2] = {0, 0};
    std::vector<io_entry> output_entries;  // ENTRY_OUTPUT entries, in entry order
    // n when the output entries' numbers are exactly 0 .. n - 1, each once: an ended instance's outputs are then the
    // values of its output entries, one each. -1 otherwise.
    int32_t outputs_once;
    std::vector<int32_t> kill_start;      // per entry with kills: its kill sets, kill_sets[kill_start[k] .. k + 1]
    std::vector<kill_set> kill_sets;
    std::vector<dead_slot> dead_slots;
    // Every entry's slots lie side by side from the start of the call states, before the fill counts: the first
    // held_slots slots are all that an ended instance may still hold.
    int32_t held_slots;
    // An ended instance holds nothing in its slots but its output entries' values: every other entry either ran on
    // what it was given or was let go of by a kill set. Its end then looks at no slot once it gathered the outputs.
    bool drained_at_end;
    // drained_at_end, and one output of one entry: an end under one thread takes that value, at one_output_offset
    // bytes from the start of the call states, straight to the caller.
    bool ends_with_one_output;
    uint32_t one_output_offset;
    // ENDS_PLAINLY when ends_with_one_output, else 0: what a call of a custom worker outside transactions adds to its
    // instance's start_ticks_and_owned.
    int64_t plain_end_mark;
    std::vector<std::string> names;       // per entry: its name (a room entry's room, a call's text as written)
};

// Whether a layout keeps every wire of its body, a control input that another input implies included: in the trace
// build, whose record of the values along wires stays whole. Defined with the run of entries (engine/instance.cpp),
// which the trace build compiles again.
bool layout_keeps_every_wire();

// The layout of body after a change, rebuilt first unless another thread did so meanwhile.
const body_layout* current_layout_refreshed(custom_worker* body);

// The layout of body as it is now, found on the body itself without a lock. Layouts live as long as the process.
inline const body_layout* current_layout(custom_worker* body) {
    // dirty first: a change clears it only once the layout that matches it is on the body
    if (std::atomic_ref(body->dirty).load(std::memory_order_acquire)) [[unlikely]] {
        return current_layout_refreshed(body);
    }
    const body_layout* layout = std::atomic_ref(body->layout).load(std::memory_order_acquire);
    return layout ? layout : current_layout_refreshed(body);
}
