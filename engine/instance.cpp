// Worker instances: their creation, the run of one ready entry, the delivery of values along wires, and their end.
//
// Each body has a layout, rebuilt with its lookup lists whenever the body changed: where each call state lies in
// an instance's block, how many input slots it has, and the body's wires grouped by the entry they leave. An
// instance keeps the layout it was made with, so a body changed at run time never changes a running instance.
#include "engine/instance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/invoke.h"
#include "engine/profile.h"
#include "engine/rooms.h"
#include "engine/scheduler.h"
#include "engine/stores.h"
#include "engine/trace_hook.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/thread_policy.h"
#include "values/list.h"

namespace {

// Never handed out, never counted: it only has to be a distinct non-null address.
datum consumed_slot_marker;

}  // namespace

datum* const CONSUMED_SLOT = &consumed_slot_marker;

struct entry_layout {
    uint32_t offset;      // bytes from workerlist to the entry's call state
    int32_t type;         // ENTRY_...
    int32_t num_inputs;   // input slots of the call state
    int32_t num_outputs;
    int32_t need;         // fills that make the entry ready: its inputs, and 1 more with a control input
    int32_t capacity;     // params slots a run needs: the most that whatever it may run reads or writes
    int32_t io_num;       // ENTRY_INPUT and ENTRY_OUTPUT: the worker's input or output number
    int32_t first_wire;   // its outgoing wires: wires[first_wire .. end_wire)
    int32_t end_wire;
    // One input, no control input, and one wire into it: its slot has a single producer, so it is filled by one
    // compare-and-swap and taken without the call state's lock.
    bool single_feed;
    bool last_of_input;  // ENTRY_INPUT: the last entry of its input number, which takes the caller's reference
    bool moves_only;     // a constant, local, input or output: its run only moves a value
    // Bit o: the entry runs at most once in an instance, and some entries that may hold values can only ever run
    // through its output o (one of the first KILLING_OUTPUTS). When that output stays empty, those entries can never
    // run, and what they hold is released at once.
    uint8_t kill_outputs;
    // The one entry all its outgoing wires lead to, or -1 (none, or several): then its delivery is a single step.
    int32_t sole_consumer;
    int32_t control_slot;  // the slot of its control input (after its inputs), or -1
    int32_t value_slot;    // ENTRY_INPUT and ENTRY_OUTPUT: the slot of the value it holds (the last one), or -1
    int32_t state_slots;   // slots of its call state; 0: it has no call state, since it never holds anything
};
constexpr int32_t KILLING_OUTPUTS = 8;  // the bits of kill_outputs, which fits beside the flags

// Entries that can never run once `output` of an entry that runs at most once stayed empty: dead[first .. end).
struct kill_set {
    int32_t output;
    int32_t first;
    int32_t end;
};

struct layout_wire {
    int32_t to;
    int32_t output;
    int32_t input;        // -1: the control input
    bool last_of_output;  // the last wire of its output: the output's own reference can move into the slot
    int32_t slot;         // the consumer's slot it fills: its input, or the control slot
};

struct body_layout {
    int32_t num_workers;
    int64_t states_bytes;            // bytes of all call states
    std::vector<entry_layout> entries;
    std::vector<layout_wire> wires;  // grouped by the entry they leave, in wire order
    std::vector<int32_t> ready_at_start;  // entries without inputs or control input, in entry order
    std::vector<int32_t> input_entries;   // ENTRY_INPUT entries, in entry order
    std::vector<int32_t> output_entries;  // ENTRY_OUTPUT entries, in entry order
    std::vector<int32_t> kill_start;      // per entry with kills: its kill sets, kill_sets[kill_start[k] .. k + 1]
    std::vector<kill_set> kill_sets;
    std::vector<int32_t> dead;
};

namespace {

constexpr int32_t READY_BATCH = 32;
static_assert(READY_BATCH <= 32, "a batch's value-moving calls are marked by the bits of one 32-bit mask");
constexpr int32_t LOCAL_PARAMS = 32;
constexpr int32_t ROOM_PARAMS = 31;  // an accessor worker of a room may write up to this many outputs

// ---- layouts ----

std::mutex layout_mutex;  // guards the map; layouts themselves never change once made
std::unordered_map<const custom_worker*, const body_layout*>& layouts() {
    static auto* map = new std::unordered_map<const custom_worker*, const body_layout*>;
    return *map;
}
// Layouts replaced by a newer one: still in use by instances made before.
std::vector<const body_layout*>& replaced_layouts() {
    static auto* list = new std::vector<const body_layout*>;
    return *list;
}
std::atomic<uint64_t> layout_generation{1};

struct layout_cache_slot {
    const custom_worker* body;
    const body_layout* layout;
    uint64_t generation;
};
constexpr size_t LAYOUT_CACHE_SLOTS = 64;
thread_local layout_cache_slot layout_cache[LAYOUT_CACHE_SLOTS];

size_t cache_slot_of(const void* p) { return (std::hash<const void*>{}(p) >> 6) % LAYOUT_CACHE_SLOTS; }

int64_t call_state_bytes(int32_t slots) {
    if (slots == 0) return 0;
    return static_cast<int64_t>(sizeof(call_state)) + static_cast<int64_t>(sizeof(datum*)) * slots;
}

int32_t capacity_of(const worker_entry& e) {
    int32_t counts = std::max(std::max(e.num_inputs, e.num_outputs), 1);
    if (e.type == ENTRY_CALL && e.value_index.callee) return std::max(counts, params_needed(e.value_index.callee));
    if (e.type == ENTRY_GET_ROOM || e.type == ENTRY_SET_ROOM) return std::max(counts, ROOM_PARAMS);
    return counts;
}

// Body lock held: the model's lookup lists, grouped by the wire's from (and by its to), in wire order.
void group_wires(custom_worker* body, bool by_from, int32_t* list, int32_t entry_start_field) {
    std::vector<int32_t> start(static_cast<size_t>(body->num_workers) + 1, 0);
    for (int32_t i = 0; i < body->num_wires; ++i) {
        int32_t k = by_from ? body->wire_list[i].from : body->wire_list[i].to;
        if (k >= 0 && k < body->num_workers) start[static_cast<size_t>(k) + 1]++;
    }
    for (int32_t k = 0; k < body->num_workers; ++k) start[k + 1] += start[k];
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (int32_t i = 0; i < body->num_wires; ++i) {
        int32_t k = by_from ? body->wire_list[i].from : body->wire_list[i].to;
        if (k >= 0 && k < body->num_workers) list[next[k]++] = i;
    }
    list[start[body->num_workers]] = -1;
    for (int32_t k = 0; k < body->num_workers; ++k) {
        worker_entry& e = body->worker_list[k];
        (entry_start_field == 0 ? e.output_wire_start : e.input_wire_start) = start[k];
    }
}

void rebuild_lookup_lists(custom_worker* body) {
    group_wires(body, true, body->output_wires, 0);
    group_wires(body, false, body->input_wires, 1);
}

bool wire_fits(const custom_worker* body, const wire& w) {
    if (w.to < 0 || w.to >= body->num_workers || w.output < 0) return false;
    const worker_entry& t = body->worker_list[w.to];
    return w.input >= -1 && w.input < t.num_inputs && w.output < body->worker_list[w.from].num_outputs;
}

// Body lock held, lookup lists current: the entry's outgoing wires, in wire order.
void add_entry_wires(body_layout* layout, const custom_worker* body, int32_t k) {
    entry_layout& el = layout->entries[k];
    el.first_wire = static_cast<int32_t>(layout->wires.size());
    for (int32_t p = body->worker_list[k].output_wire_start; body->output_wires[p] >= 0; ++p) {
        const wire& w = body->wire_list[body->output_wires[p]];
        if (w.from != k) break;
        if (!wire_fits(body, w)) continue;
        int32_t slot = w.input < 0 ? std::max(body->worker_list[w.to].num_inputs, 0) : w.input;
        layout->wires.push_back(layout_wire{w.to, w.output, w.input, false, slot});
    }
    el.end_wire = static_cast<int32_t>(layout->wires.size());
    std::vector<bool> seen(static_cast<size_t>(std::max(el.num_outputs, 0)), false);
    for (int32_t i = el.end_wire - 1; i >= el.first_wire; --i) {
        layout_wire& w = layout->wires[i];
        if (!seen[w.output]) w.last_of_output = seen[w.output] = true;
    }
}

int32_t sole_consumer_of(const body_layout& layout, const entry_layout& el) {
    if (el.first_wire == el.end_wire) return -1;
    int32_t to = layout.wires[el.first_wire].to;
    for (int32_t k = el.first_wire + 1; k < el.end_wire; ++k) {
        if (layout.wires[k].to != to) return -1;
    }
    return to;
}

// ---- entries that can never run ----
//
// A value an entry holds is kept for a run of that entry. When the entry can never run any more, keeping it only
// makes the value look shared: a loop that carries a List in an input read in both branches of an If would copy the
// List at every step, since the input entry of the branch not taken still held it until the instance ended.
//
// An entry runs when all its slots are filled, and a producer only fills an empty slot. A run takes the inputs and
// leaves the slots filled, except that a builtin call (or a room access) reopens the input slot at each position
// its run left empty; an entry without inputs but with a control input runs again for every control value. So an
// entry runs at most once when each slot that can be refilled has at most one wire into it, from an entry that
// itself runs at most once: one delivery can fill such a slot only once. Entries that nothing rules out are taken
// to run once, and the rule is applied until nothing changes: the first entry of such a set to run twice would need
// a slot filled twice, so another entry of the set that ran twice before it.
//
// When an entry that runs at most once ends a run with an output empty, that output never fires. An entry with a
// slot that only wires from outputs that never fire lead into can never be filled, so can never run, and none of
// its outputs ever fires either: these are the output's dead entries, found once per body.

struct slot_feeds {
    int32_t wires = 0;
    int32_t producer = -1;  // the entry of the last wire in
};

struct incoming_wire {
    int32_t from;
    int32_t output;
    int32_t slot;  // the input, or the entry's inputs for the control input
};

struct feed_map {
    std::vector<std::vector<slot_feeds>> slots;          // per entry: its inputs, then its control input
    std::vector<std::vector<incoming_wire>> incoming;    // per entry, in wire order
    std::vector<std::vector<int32_t>> consumers;         // per entry: the entries its wires lead to
};

int32_t slot_of(const entry_layout& target, int32_t input) { return input < 0 ? target.num_inputs : input; }

feed_map map_feeds(const body_layout& layout) {
    feed_map feeds;
    auto n = static_cast<size_t>(layout.num_workers);
    feeds.slots.resize(n);
    feeds.incoming.resize(n);
    feeds.consumers.resize(n);
    for (size_t k = 0; k < n; ++k) feeds.slots[k].resize(static_cast<size_t>(layout.entries[k].num_inputs) + 1);
    for (int32_t k = 0; k < layout.num_workers; ++k) {
        const entry_layout& el = layout.entries[k];
        for (int32_t i = el.first_wire; i < el.end_wire; ++i) {
            const layout_wire& w = layout.wires[i];
            int32_t slot = slot_of(layout.entries[w.to], w.input);
            slot_feeds& f = feeds.slots[w.to][slot];
            f.wires++;
            f.producer = k;
            feeds.incoming[w.to].push_back(incoming_wire{k, w.output, slot});
            std::vector<int32_t>& to = feeds.consumers[k];
            if (to.empty() || to.back() != w.to) to.push_back(w.to);
        }
    }
    return feeds;
}

bool reopens_inputs(const entry_layout& el) {
    return el.type == ENTRY_CALL || el.type == ENTRY_GET_ROOM || el.type == ENTRY_SET_ROOM;
}

std::vector<bool> entries_run_once(const body_layout& layout, const feed_map& feeds) {
    std::vector<bool> once(static_cast<size_t>(layout.num_workers), true);
    auto filled_once = [&](int32_t k, int32_t slot) {
        const slot_feeds& f = feeds.slots[k][slot];
        return f.wires == 0 || (f.wires == 1 && once[f.producer]);
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t k = 0; k < layout.num_workers; ++k) {
            if (!once[k]) continue;
            const entry_layout& el = layout.entries[k];
            bool ok = true;
            if (el.num_inputs == 0) {
                ok = el.need == 0 || filled_once(k, 0);
            } else if (reopens_inputs(el)) {
                for (int32_t i = 0; i < std::min(el.num_inputs, el.num_outputs) && ok; ++i) ok = filled_once(k, i);
            }
            if (!ok) {
                once[k] = false;
                changed = true;
            }
        }
    }
    return once;
}

// The entries that can never run when `output` of entry k never fires, in entry order.
std::vector<int32_t> dead_below(const body_layout& layout, const feed_map& feeds, int32_t k, int32_t output) {
    std::vector<bool> dead(static_cast<size_t>(layout.num_workers), false);
    auto never_fires = [&](const incoming_wire& w) { return (w.from == k && w.output == output) || dead[w.from]; };
    auto cannot_fill = [&](int32_t e, int32_t slot) {
        if (feeds.slots[e][slot].wires == 0) return false;
        for (const incoming_wire& w : feeds.incoming[e]) {
            if (w.slot == slot && !never_fires(w)) return false;
        }
        return true;
    };
    std::vector<int32_t> found;
    std::vector<int32_t> look_at = feeds.consumers[k];
    while (!look_at.empty()) {
        int32_t e = look_at.back();
        look_at.pop_back();
        if (e == k || dead[e]) continue;
        const entry_layout& el = layout.entries[e];
        // slots 0 .. inputs - 1 are the inputs, the one after them the control input
        bool stuck = false;
        for (int32_t slot = 0; slot < el.need && !stuck; ++slot) stuck = cannot_fill(e, slot);
        if (!stuck) continue;
        dead[e] = true;
        found.push_back(e);
        look_at.insert(look_at.end(), feeds.consumers[e].begin(), feeds.consumers[e].end());
    }
    // Only those that may hold something need a look when it happens: an input entry holds its input, any other
    // one what an output that may still fire sends it. The rest never receive a value.
    auto may_hold = [&](int32_t e) {
        if (layout.entries[e].type == ENTRY_INPUT) return true;
        for (const incoming_wire& w : feeds.incoming[e]) {
            if (!never_fires(w)) return true;
        }
        return false;
    };
    std::erase_if(found, [&](int32_t e) { return !may_hold(e); });
    std::sort(found.begin(), found.end());
    return found;
}

void find_kill_sets(body_layout* layout) {
    feed_map feeds = map_feeds(*layout);
    std::vector<bool> once = entries_run_once(*layout, feeds);
    layout->kill_start.assign(static_cast<size_t>(layout->num_workers) + 1, 0);
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        layout->kill_start[k] = static_cast<int32_t>(layout->kill_sets.size());
        entry_layout& el = layout->entries[k];
        el.kill_outputs = 0;
        // a constant always gives its value, and a local the value that reached it: their outputs always fire
        if (!once[k] || el.type == ENTRY_CONSTANT || el.type == ENTRY_LOCAL) continue;
        for (int32_t o = 0; o < std::min(el.num_outputs, KILLING_OUTPUTS); ++o) {
            std::vector<int32_t> dead = dead_below(*layout, feeds, k, o);
            if (dead.empty()) continue;
            auto first = static_cast<int32_t>(layout->dead.size());
            layout->dead.insert(layout->dead.end(), dead.begin(), dead.end());
            layout->kill_sets.push_back(kill_set{o, first, static_cast<int32_t>(layout->dead.size())});
            el.kill_outputs = static_cast<uint8_t>(el.kill_outputs | 1u << o);
        }
    }
    layout->kill_start[layout->num_workers] = static_cast<int32_t>(layout->kill_sets.size());
}

// Body lock held.
body_layout* build_layout(custom_worker* body) {
    auto* layout = new body_layout;
    layout->num_workers = body->num_workers;
    layout->entries.resize(static_cast<size_t>(body->num_workers));
    int64_t offset = 0;
    for (int32_t k = 0; k < body->num_workers; ++k) {
        const worker_entry& e = body->worker_list[k];
        entry_layout& el = layout->entries[k];
        el.offset = static_cast<uint32_t>(offset);
        el.type = e.type;
        el.num_inputs = std::max(e.num_inputs, 0);
        el.num_outputs = std::max(e.num_outputs, 0);
        el.need = el.num_inputs + (e.null_input ? 1 : 0);
        el.capacity = capacity_of(e);
        el.io_num = e.io_num;
        el.moves_only = e.type == ENTRY_CONSTANT || e.type == ENTRY_LOCAL || e.type == ENTRY_INPUT ||
                        e.type == ENTRY_OUTPUT;
        el.control_slot = e.null_input ? el.num_inputs : -1;
        bool holds_value = e.type == ENTRY_INPUT || e.type == ENTRY_OUTPUT;
        el.value_slot = holds_value ? el.need : -1;
        el.state_slots = el.need + (holds_value ? 1 : 0);
        offset += call_state_bytes(el.state_slots);
        if (el.num_inputs == 0 && !e.null_input) layout->ready_at_start.push_back(k);
        if (e.type == ENTRY_INPUT) layout->input_entries.push_back(k);
        if (e.type == ENTRY_OUTPUT) layout->output_entries.push_back(k);
    }
    layout->states_bytes = offset;
    for (int32_t k = 0; k < body->num_workers; ++k) add_entry_wires(layout, body, k);
    std::vector<int32_t> feeds(static_cast<size_t>(body->num_workers), 0);
    for (const layout_wire& w : layout->wires) feeds[w.to]++;
    for (int32_t k = 0; k < body->num_workers; ++k) {
        entry_layout& el = layout->entries[k];
        el.single_feed = el.num_inputs == 1 && el.need == 1 && feeds[k] == 1;
        el.sole_consumer = sole_consumer_of(*layout, el);
        el.last_of_input = false;
    }
    std::vector<int32_t> last_input_entry;
    for (int32_t k : layout->input_entries) {
        int32_t io = layout->entries[k].io_num;
        if (io < 0) continue;
        auto at = static_cast<size_t>(io);
        if (at >= last_input_entry.size()) last_input_entry.resize(at + 1, -1);
        last_input_entry[at] = k;
    }
    for (int32_t k : last_input_entry) {
        if (k >= 0) layout->entries[k].last_of_input = true;
    }
    find_kill_sets(layout);
    return layout;
}

void publish_layout(const custom_worker* body, const body_layout* layout) {
    std::lock_guard guard(layout_mutex);
    auto [it, fresh] = layouts().try_emplace(body, layout);
    if (!fresh) {
        replaced_layouts().push_back(it->second);
        it->second = layout;
    }
    layout_generation.fetch_add(1, std::memory_order_acq_rel);
}

const body_layout* published_layout(const custom_worker* body) {
    std::lock_guard guard(layout_mutex);
    auto it = layouts().find(body);
    return it == layouts().end() ? nullptr : it->second;
}

// Rebuilds the lookup lists and the layout when the body changed since, or has no layout yet.
const body_layout* refresh_layout(custom_worker* body) {
    std::lock_guard guard(body->lock);
    const body_layout* existing = published_layout(body);
    if (existing && !__atomic_load_n(&body->dirty, __ATOMIC_ACQUIRE)) return existing;
    rebuild_lookup_lists(body);
    body_layout* layout = build_layout(body);
    publish_layout(body, layout);
    __atomic_store_n(&body->dirty, int16_t{0}, __ATOMIC_RELEASE);
    return layout;
}

// The layout of def's body as it is now; a thread finds a current one in its own cache without any lock.
const body_layout* current_layout(custom_worker* body) {
    if (__atomic_load_n(&body->dirty, __ATOMIC_ACQUIRE)) return refresh_layout(body);
    uint64_t generation = layout_generation.load(std::memory_order_acquire);
    layout_cache_slot& slot = layout_cache[cache_slot_of(body)];
    if (slot.body == body && slot.generation == generation) return slot.layout;
    const body_layout* layout = published_layout(body);
    if (!layout) layout = refresh_layout(body);
    slot = layout_cache_slot{body, layout, generation};
    return layout;
}

// ---- instance blocks ----

// Blocks are kept per thread for reuse in size classes: up to 1 KiB in steps of 64 bytes, since most bodies' blocks
// are a few hundred bytes and a deep recursion keeps one alive per level, then in powers of two up to 256 KiB.
// Bigger ones go straight back to the heap.
constexpr size_t BLOCK_STEP = 64;
constexpr int32_t STEPPED_CLASSES = 16;
constexpr int32_t BLOCK_CLASSES = STEPPED_CLASSES + 8;
constexpr size_t CACHED_BYTES_PER_CLASS = 512 * 1024;

size_t class_bytes(int32_t block_class) {
    if (block_class < STEPPED_CLASSES) return BLOCK_STEP * static_cast<size_t>(block_class + 1);
    return (BLOCK_STEP * STEPPED_CLASSES) << (block_class - STEPPED_CLASSES + 1);
}

struct free_block {
    free_block* next;
    free_block* next_batch;  // in the shared spares: the first block of the next batch
};

// Blocks are often freed on another thread than the one that made them (a stolen call ends the instance). A thread
// whose cache is full hands a batch of blocks to the shared spares, and a thread whose cache is empty takes a batch
// from there before it asks the heap: a lock per batch instead of the heap's own locks per block.
constexpr size_t BLOCK_BATCH = 32;

struct alignas(64) spare_batches {
    spin_lock lock;
    free_block* first;  // batches of BLOCK_BATCH blocks, each a chain through next
};
spare_batches shared_spares[BLOCK_CLASSES];

free_block* take_spare_batch(int32_t block_class) {
    spare_batches& spares = shared_spares[block_class];
    if (!__atomic_load_n(&spares.first, __ATOMIC_RELAXED)) return nullptr;
    std::lock_guard guard(spares.lock);
    free_block* batch = __atomic_load_n(&spares.first, __ATOMIC_RELAXED);
    if (batch) __atomic_store_n(&spares.first, batch->next_batch, __ATOMIC_RELAXED);
    return batch;
}

void give_spare_batch(int32_t block_class, free_block* batch) {
    spare_batches& spares = shared_spares[block_class];
    std::lock_guard guard(spares.lock);
    batch->next_batch = __atomic_load_n(&spares.first, __ATOMIC_RELAXED);
    __atomic_store_n(&spares.first, batch, __ATOMIC_RELAXED);
}

struct block_cache {
    free_block* heads[BLOCK_CLASSES] = {};
    size_t counts[BLOCK_CLASSES] = {};
    ~block_cache() {
        for (free_block* head : heads) {
            while (head) {
                free_block* next = head->next;
                free(head);
                head = next;
            }
        }
    }
};
thread_local block_cache this_thread_blocks;

int32_t block_class_for(size_t bytes) {
    if (bytes <= BLOCK_STEP * STEPPED_CLASSES) return bytes == 0 ? 0 : static_cast<int32_t>((bytes - 1) / BLOCK_STEP);
    for (int32_t c = STEPPED_CLASSES; c < BLOCK_CLASSES; ++c) {
        if (bytes <= class_bytes(c)) return c;
    }
    return -1;
}

size_t instance_bytes(const body_layout* layout) {
    return sizeof(instance) + static_cast<size_t>(layout->states_bytes);
}

void* take_block(size_t bytes, int32_t block_class) {
    if (block_class >= 0) {
        free_block*& head = this_thread_blocks.heads[block_class];
        if (!head && (head = take_spare_batch(block_class))) this_thread_blocks.counts[block_class] = BLOCK_BATCH;
        if (head) {
            free_block* b = head;
            head = b->next;
            this_thread_blocks.counts[block_class]--;
            return b;
        }
        bytes = class_bytes(block_class);
    }
    void* memory = malloc(bytes);
    if (!memory) heap_exhausted();
    return memory;
}

void give_block(void* memory, int32_t block_class) {
    if (block_class >= 0) {
        size_t limit = std::max<size_t>(4, CACHED_BYTES_PER_CLASS / class_bytes(block_class));
        if (this_thread_blocks.counts[block_class] >= limit && limit >= 2 * BLOCK_BATCH) {
            // the newest BLOCK_BATCH blocks go to the shared spares as one chain
            free_block* batch = this_thread_blocks.heads[block_class];
            free_block* last = batch;
            for (size_t i = 1; i < BLOCK_BATCH; ++i) last = last->next;
            this_thread_blocks.heads[block_class] = last->next;
            last->next = nullptr;
            this_thread_blocks.counts[block_class] -= BLOCK_BATCH;
            give_spare_batch(block_class, batch);
        }
        if (this_thread_blocks.counts[block_class] < limit) {
            auto* b = static_cast<free_block*>(memory);
            b->next = this_thread_blocks.heads[block_class];
            this_thread_blocks.heads[block_class] = b;
            this_thread_blocks.counts[block_class]++;
            return;
        }
    }
    free(memory);
}

instance* new_instance(const body_layout* layout) {
    size_t bytes = instance_bytes(layout);
    int32_t block_class = block_class_for(bytes);
    void* memory = take_block(bytes, block_class);
    auto* inst = new (memory) instance;
    inst->workerlist = reinterpret_cast<call_state*>(static_cast<char*>(memory) + sizeof(instance));
    inst->layout = layout;
    // zero: every lock free, every slot empty, every count 0
    memset(static_cast<void*>(inst->workerlist), 0, static_cast<size_t>(layout->states_bytes));
    return inst;
}

void free_instance(instance* inst) {
    int32_t block_class = block_class_for(instance_bytes(inst->layout));
    inst->~instance();
    give_block(inst, block_class);
}

// ---- values ----

bool deliver_outputs(datum** outputs, int32_t count, int32_t worker_num, instance* inst, bool held);

// The call state of entry index, for the engine's own hot paths (call_state_at is the same for other files).
inline call_state* state_of(instance* inst, int32_t index) {
    return reinterpret_cast<call_state*>(reinterpret_cast<char*>(inst->workerlist) +
                                         inst->layout->entries[static_cast<size_t>(index)].offset);
}

bool holds_reference(const datum* d) { return d && d != CONSUMED_SLOT; }

// The slot of the value an input or output entry holds.
inline datum** value_of(instance* inst, int32_t index) {
    return &state_of(inst, index)->slots[inst->layout->entries[static_cast<size_t>(index)].value_slot];
}

// Replaces what a slot holds and returns what it held: one exchange, or with one thread a load and a store.
inline datum* take_slot(datum** slot, datum* replacement) {
    if (one_thread_policy()) {
        datum* held = __atomic_load_n(slot, __ATOMIC_RELAXED);
        __atomic_store_n(slot, replacement, __ATOMIC_RELAXED);
        return held;
    }
    return __atomic_exchange_n(slot, replacement, __ATOMIC_ACQ_REL);
}

// Fills an empty slot with value; false when it was full. One compare-and-swap, or with one thread a store.
[[gnu::always_inline]] inline bool fill_empty_slot(datum** slot, datum* value) {
    if (__atomic_load_n(slot, __ATOMIC_RELAXED) != nullptr) return false;
    if (one_thread_policy()) {
        __atomic_store_n(slot, value, __ATOMIC_RELAXED);
        return true;
    }
    datum* empty = nullptr;
    return __atomic_compare_exchange_n(slot, &empty, value, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Entry k can never run: what it holds is released, and its slots are left full, holding the marker, so that a
// value still on its way to it is dropped by its producer at once (and the entry's fill count never moves again).
void release_dead_entry(instance* inst, int32_t k) {
    const entry_layout& el = inst->layout->entries[k];
    call_state* s = state_of(inst, k);
    if (el.type == ENTRY_INPUT) {
        // its only slot, the control input, is fed by outputs that never fire: nothing but its input is there
        release_ref(take_slot(&s->slots[el.value_slot], nullptr));
        return;
    }
    if (el.single_feed) {
        // its producer fills it with a compare-and-swap, without the lock
        datum* v = take_slot(&s->slots[0], CONSUMED_SLOT);
        if (holds_reference(v)) release_ref(v);
        return;
    }
    // Producers fill these slots under the lock, and another entry whose output stayed empty may find this one dead
    // at the same time. Releasing a value takes no call state's lock.
    policy_lock_guard guard(s->lock);
    for (int32_t i = 0; i < el.num_inputs; ++i) {
        datum* v = __atomic_load_n(&s->slots[i], __ATOMIC_RELAXED);
        __atomic_store_n(&s->slots[i], CONSUMED_SLOT, __ATOMIC_RELAXED);
        if (holds_reference(v)) release_ref(v);
    }
    if (el.control_slot >= 0) {
        datum* v = __atomic_load_n(&s->slots[el.control_slot], __ATOMIC_RELAXED);
        __atomic_store_n(&s->slots[el.control_slot], CONSUMED_SLOT, __ATOMIC_RELAXED);
        if (holds_reference(v)) release_ref(v);
    }
}

// Whether one of the outputs of the mask is empty (or beyond the count of the outputs given).
[[gnu::always_inline]] inline bool any_empty(uint32_t mask, const datum* const* outputs, int32_t count) {
    for (; mask != 0; mask &= mask - 1) {
        int32_t o = __builtin_ctz(mask);
        if (o >= count || !outputs[o]) return true;
    }
    return false;
}

// The run of entry worker_num, which runs at most once, ended with these outputs: the entries that can never run
// because one of them stayed empty give up their values, before any consumer of the others can run.
[[gnu::noinline]] void release_entries_that_never_run(int32_t worker_num, const datum* const* outputs, int32_t count,
                                                      instance* inst) {
    const body_layout* layout = inst->layout;
    for (int32_t i = layout->kill_start[worker_num]; i < layout->kill_start[worker_num + 1]; ++i) {
        const kill_set& ks = layout->kill_sets[i];
        if (ks.output < count && outputs[ks.output]) continue;
        for (int32_t d = ks.first; d < ks.end; ++d) release_dead_entry(inst, layout->dead[d]);
    }
}

// A run of entry worker_num ends with these outputs, before they are delivered: when one that entries wait for
// stayed empty, those entries let their values go.
[[gnu::always_inline]] inline void let_go_of_what_never_runs(const entry_layout& el, datum** outputs, int32_t count,
                                                             int32_t worker_num, instance* inst) {
    uint32_t mask = el.kill_outputs;
    if (mask == 0) return;
    // most such entries have one output, which fires
    if (mask == 1 ? count >= 1 && outputs[0] : !any_empty(mask, outputs, count)) [[likely]] return;
    release_entries_that_never_run(worker_num, outputs, count, inst);
}


// Releases what call states still hold: inputs that never ran, outputs that the callback did not take.
void release_call_states(instance* inst) {
    const body_layout* layout = inst->layout;
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        int32_t slots = layout->entries[k].state_slots;
        if (slots == 0) continue;
        call_state* s = state_of(inst, k);
        // most are empty by now, or hold the marker of a taken value
        for (int32_t i = 0; i < slots; ++i) {
            if (holds_reference(s->slots[i])) release_ref(s->slots[i]);
        }
    }
}

// The instance's input values, handed to its ENTRY_INPUT entries; params are then kept for a retry or released.
void hand_out_inputs(instance* inst, datum** params) {
    int32_t inputs = __atomic_load_n(&inst->def->num_inputs, __ATOMIC_ACQUIRE);
    if (inst->transaction) {
        for (int32_t k : inst->layout->input_entries) {
            int32_t io = inst->layout->entries[k].io_num;
            *value_of(inst, k) = io >= 0 && io < inputs ? add_ref(params[io]) : nullptr;
        }
        keep_saved_inputs(inst, params, inputs);
        return;
    }
    // the last entry of each input takes the caller's reference over; the ones before it count it up
    for (int32_t k : inst->layout->input_entries) {
        const entry_layout& el = inst->layout->entries[k];
        datum* given = nullptr;
        if (el.io_num >= 0 && el.io_num < inputs) {
            given = params[el.io_num];
            if (el.last_of_input) {
                params[el.io_num] = nullptr;
            } else {
                add_ref(given);
            }
        }
        *value_of(inst, k) = given;
    }
    for (int32_t i = 0; i < inputs; ++i) release_ref(params[i]);
}

// Bit i: entry entries[i] only moves a value.
uint32_t moves_only_mask(const body_layout* layout, const int32_t* entries, int32_t count) {
    uint32_t mask = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (layout->entries[entries[i]].moves_only) mask |= 1u << i;
    }
    return mask;
}

// The creator's hold goes with the last batch; the result says whether it did (inst must not be touched then).
bool queue_ready_at_start(instance* inst) {
    const body_layout* layout = inst->layout;
    const std::vector<int32_t>& ready = layout->ready_at_start;
    for (size_t first = 0; first < ready.size(); first += READY_BATCH) {
        int32_t count = static_cast<int32_t>(std::min<size_t>(READY_BATCH, ready.size() - first));
        uint32_t moves_only = moves_only_mask(layout, ready.data() + first, count);
        if (first + static_cast<size_t>(count) == ready.size()) {
            return add_queue_batch_held(ready.data() + first, count, inst, moves_only);
        }
        add_queue_batch(ready.data() + first, count, inst, moves_only);
    }
    return false;
}

// The values of the child's outputs: for each number, the first output entry in entry order that holds one.
void gather_outputs(instance* child, datum** outputs, int32_t count) {
    std::fill(outputs, outputs + count, nullptr);
    for (int32_t k : child->layout->output_entries) {
        int32_t io = child->layout->entries[k].io_num;
        if (io < 0 || io >= count || outputs[io]) continue;
        // the child has ended: no other thread touches its call states any more
        datum** value = value_of(child, k);
        outputs[io] = *value;
        *value = nullptr;
    }
}

// The array a run works on: the entry's own inputs, then room for what the run writes. On the stack unless it is
// unusually large.
struct run_params {
    datum* local[LOCAL_PARAMS];
    std::unique_ptr<datum*[]> wide;
    datum** slots;
    // Slots from `filled` on start empty; the caller writes the ones before (a run's inputs) itself.
    explicit run_params(int32_t capacity, int32_t filled = 0) {
        if (capacity <= LOCAL_PARAMS) {
            slots = local;
        } else {
            wide.reset(new datum*[static_cast<size_t>(capacity)]);
            slots = wide.get();
        }
        // a plain loop: for the few slots of a run, a call of the library's fill costs more than the stores
        for (int32_t i = std::max(filled, 0); i < capacity; ++i) slots[i] = nullptr;
    }
};

// Takes the entry's inputs for a run. The slots keep counting as filled, holding the marker instead.
[[gnu::always_inline]] inline void take_inputs(call_state* s, const entry_layout& el, datum** params) {
    if (el.single_feed) {
        // the producer only ever fills an empty slot, and this one is full until this run reopens it
        datum* v = __atomic_load_n(&s->slots[0], __ATOMIC_ACQUIRE);
        params[0] = holds_reference(v) ? v : nullptr;
        if (v) __atomic_store_n(&s->slots[0], CONSUMED_SLOT, __ATOMIC_RELAXED);
        return;
    }
    // Every slot is full once the entry is ready, and producers only ever fill an empty one, so no producer writes
    // these slots until this run reopens them: they are read without the call state's lock. The control slot
    // reopens here, and a producer may fill it again at once.
    for (int32_t i = 0; i < el.num_inputs; ++i) {
        datum* v = __atomic_load_n(&s->slots[i], __ATOMIC_RELAXED);
        params[i] = holds_reference(v) ? v : nullptr;
        if (v) __atomic_store_n(&s->slots[i], CONSUMED_SLOT, __ATOMIC_RELAXED);
    }
    if (el.control_slot < 0) return;
    datum* control = __atomic_load_n(&s->slots[el.control_slot], __ATOMIC_RELAXED);
    if (control) {
        __atomic_store_n(&s->slots[el.control_slot], static_cast<datum*>(nullptr), __ATOMIC_RELEASE);
        release_ref(control);
    }
}

// A run that left an output position empty leaves that input slot empty too, so a new value can fill it.
[[gnu::always_inline]] inline void reopen_emptied_slots(call_state* s, const entry_layout& el, datum** params) {
    int32_t shared = std::min(el.num_inputs, el.num_outputs);
    bool any = false;
    for (int32_t i = 0; i < shared && !any; ++i) any = !params[i];
    if (!any) return;
    if (el.single_feed) {
        // release: the producer that fills it anew sees the slot's earlier value gone
        if (__atomic_load_n(&s->slots[0], __ATOMIC_RELAXED) == CONSUMED_SLOT) {
            __atomic_store_n(&s->slots[0], static_cast<datum*>(nullptr), __ATOMIC_RELEASE);
        }
        return;
    }
    policy_lock_guard guard(s->lock);
    for (int32_t i = 0; i < shared; ++i) {
        if (!params[i] && s->slots[i] == CONSUMED_SLOT) s->slots[i] = nullptr;
    }
}

// The run's own count of inst goes with the first call its outputs made ready, if any: then the result is true.
[[gnu::always_inline]] inline bool finish_run(call_state* s, const entry_layout& el, datum** params,
                                              int32_t worker_num, instance* inst) {
    reopen_emptied_slots(s, el, params);
    let_go_of_what_never_runs(el, params, el.num_outputs, worker_num, inst);
    return deliver_outputs(params, el.num_outputs, worker_num, inst, true);
}

// ENTRY_LOCAL, ENTRY_INPUT and ENTRY_OUTPUT: a local passes its input on, an input produces the value it was given,
// an output keeps the value for the instance's caller.
bool run_plain_entry(call_state* s, const entry_layout& el, datum** params, int32_t worker_num, instance* inst) {
    // An output entry's one slot is never reopened, so it runs at most once in an instance, and only the
    // instance's end reads its value after that: no other thread touches it meanwhile. So does an input entry
    // without a control input (it is ready once, at the start); one with a control input runs again each time a
    // control value arrives, maybe on two threads at once, and only one of them may take the value.
    if (el.type == ENTRY_OUTPUT) {
        datum** value = &s->slots[el.value_slot];
        release_ref(*value);
        *value = params[0];
        params[0] = nullptr;
    } else if (el.type == ENTRY_INPUT && el.need == 0) {
        datum** value = &s->slots[el.value_slot];
        params[0] = *value;
        *value = nullptr;
    } else if (el.type == ENTRY_INPUT) {
        params[0] = take_slot(&s->slots[el.value_slot], nullptr);
    }
    if (el.num_outputs > 0) {
        // an input that was not given leaves its output empty
        if (el.type == ENTRY_INPUT) let_go_of_what_never_runs(el, params, el.num_outputs, worker_num, inst);
        return deliver_outputs(params, el.num_outputs, worker_num, inst, true);
    }
    for (int32_t i = 0; i < el.num_inputs; ++i) release_ref(params[i]);
    return false;
}

// The one wire into a single-feed consumer: its slot is filled by one compare-and-swap. Returns whether the
// consumer became ready; the last wire of an output moves the caller's reference into the slot.
[[gnu::always_inline]] inline bool fill_single_feed(call_state* t, const layout_wire& w, datum** outputs,
                                                    int32_t count) {
    if (w.output >= count || !outputs[w.output]) return false;
    datum** slot = &t->slots[w.slot];
    if (!fill_empty_slot(slot, outputs[w.output])) return false;
    TRACE_HOOK(trace_delivered(w.to, w.input, outputs[w.output]));
    // the consumer is not queued yet and the instance is held: the count can follow the store
    if (w.last_of_output) {
        outputs[w.output] = nullptr;
    } else {
        add_ref(outputs[w.output]);
    }
    return true;
}

// n wires into one consumer, under its call state's lock. Returns whether the consumer became ready (at most once:
// once ready, every slot is full until it runs).
[[gnu::always_inline]] inline bool fill_slots(call_state* t, const entry_layout& target, const layout_wire* wires,
                                              int32_t n, datum** outputs, int32_t count) {
    bool ready = false;
    policy_lock_guard guard(t->lock);
    for (int32_t i = 0; i < n; ++i) {
        const layout_wire& w = wires[i];
        if (w.output >= count || !outputs[w.output]) continue;
        datum** slot = &t->slots[w.slot];
        // a run of the consumer reads and replaces full slots without the lock: atomic accesses
        if (__atomic_load_n(slot, __ATOMIC_RELAXED)) continue;
        TRACE_HOOK(trace_delivered(w.to, w.input, outputs[w.output]));
        if (w.last_of_output) {
            __atomic_store_n(slot, outputs[w.output], __ATOMIC_RELAXED);
            outputs[w.output] = nullptr;
        } else {
            __atomic_store_n(slot, add_ref(outputs[w.output]), __ATOMIC_RELAXED);
        }
        if (++t->ready_count >= target.need) {
            t->ready_count = 0;
            ready = true;
        }
    }
    return ready;
}

// deliver_outputs for an entry whose wires all lead to one consumer.
bool deliver_to_sole_consumer(datum** outputs, int32_t count, const entry_layout& el, instance* inst, bool held) {
    const body_layout* layout = inst->layout;
    int32_t to = el.sole_consumer;
    const entry_layout& target = layout->entries[to];
    call_state* t = state_of(inst, to);
    const layout_wire* wires = &layout->wires[static_cast<size_t>(el.first_wire)];
    bool ready = target.single_feed ? fill_single_feed(t, *wires, outputs, count)
                                    : fill_slots(t, target, wires, el.end_wire - el.first_wire, outputs, count);
    for (int32_t o = 0; o < count; ++o) release_ref(outputs[o]);
    if (!ready) return false;
    uint32_t moves_only = target.moves_only ? 1u : 0u;
    if (held) return add_queue_batch_held(&to, 1, inst, moves_only);
    add_queue_batch(&to, 1, inst, moves_only);
    return false;
}

// Delivers count outputs of entry worker_num along its wires and releases them (all are taken over). The entries
// made ready are queued together after the last wire, in the order they became ready. held: the caller holds one
// count of inst that it drops right after; it then goes with the first queued call, and the result says so (inst
// must not be touched after a true result).
bool deliver_outputs(datum** outputs, int32_t count, int32_t worker_num, instance* inst, bool held) {
    TRACE_HOOK(trace_delivery_scope trace_scope(inst, worker_num));
    const body_layout* layout = inst->layout;
    int32_t ready_entries[READY_BATCH];
    int32_t ready_count = 0;
    uint32_t moves_only = 0;  // bit i: ready entry i only moves a value
    if (layout && worker_num >= 0 && worker_num < layout->num_workers) {
        const entry_layout& el = layout->entries[worker_num];
        if (el.sole_consumer >= 0) return deliver_to_sole_consumer(outputs, count, el, inst, held);
        for (int32_t k = el.first_wire; k < el.end_wire;) {
            const layout_wire& w = layout->wires[k];
            call_state* t = state_of(inst, w.to);
            bool ready = false;
            if (layout->entries[w.to].single_feed) {
                ready = fill_single_feed(t, w, outputs, count);
                ++k;
            } else {
                // the wires into one consumer lie side by side: they are delivered under one lock
                int32_t end = k + 1;
                while (end < el.end_wire && layout->wires[end].to == w.to) ++end;
                ready = fill_slots(t, layout->entries[w.to], &layout->wires[k], end - k, outputs, count);
                k = end;
            }
            if (!ready) continue;
            if (ready_count == READY_BATCH) {
                add_queue_batch(ready_entries, ready_count, inst, moves_only);
                ready_count = 0;
                moves_only = 0;
            }
            if (layout->entries[w.to].moves_only) moves_only |= 1u << ready_count;
            ready_entries[ready_count++] = w.to;
        }
    }
    for (int32_t o = 0; o < count; ++o) release_ref(outputs[o]);
    if (ready_count == 0) return false;
    if (held) return add_queue_batch_held(ready_entries, ready_count, inst, moves_only);
    add_queue_batch(ready_entries, ready_count, inst, moves_only);
    return false;
}

// The child's outputs to the consumers of its call in parent; held as for deliver_outputs.
bool deliver_child_outputs(instance* parent, int32_t worker_num, instance* child, bool held) {
    int32_t count = __atomic_load_n(&child->def->num_outputs, __ATOMIC_ACQUIRE);
    run_params outputs(count);
    gather_outputs(child, outputs.slots, count);
    if (parent) {
        TRACE_HOOK(trace_call_finished(parent, worker_num));
        let_go_of_what_never_runs(parent->layout->entries[static_cast<size_t>(worker_num)], outputs.slots, count,
                                  worker_num, parent);
        return deliver_outputs(outputs.slots, count, worker_num, parent, held);
    }
    for (int32_t o = 0; o < count; ++o) release_ref(outputs.slots[o]);
    return false;
}

// With several threads a plain-number constant is not shared by the threads that run instances of its body: its
// count would move between their caches on every use, which made a parallel recursion half as fast. Each worker
// keeps a copy of its own of the constants it uses, held by this table and counted up for each use, and releases
// them when its loop ends. A copy is found by the constant's address and checked against the constant's value, so
// a constant made anew at the same address is never mistaken for the old one.
struct constant_copy {
    const datum* constant;
    company* comp;
    uint8_t union_type;
    uint64_t bits;  // the number as the constant held it when it was copied
    datum* copy;    // one reference held by the table
};
constexpr size_t CONSTANT_COPIES = 64;
thread_local constant_copy constant_copies[CONSTANT_COPIES];

uint64_t number_bits(const datum* d) {
    uint64_t bits;
    static_assert(sizeof(d->c) >= sizeof bits);
    memcpy(&bits, &d->c, sizeof bits);
    return bits;
}

// Constants lie in the datum pool at regular distances: their addresses are mixed before they pick a slot.
size_t copy_slot_of(const datum* constant) {
    uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(constant)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 58) % CONSTANT_COPIES;
}

datum* own_copy_of(datum* constant) {
    constant_copy& slot = constant_copies[copy_slot_of(constant)];
    uint64_t bits = number_bits(constant);
    if (slot.copy && slot.constant == constant && slot.comp == constant->company &&
        slot.union_type == constant->union_type && slot.bits == bits) {
        return add_ref(slot.copy);
    }
    release_ref(slot.copy);
    datum* fresh = new_datum(constant->company, constant->union_type, 0);
    fresh->c = constant->c;
    slot = constant_copy{constant, constant->company, constant->union_type, bits, fresh};
    return add_ref(fresh);
}

// Returns an owned reference to a constant's value (the constant is borrowed). A value with a payload or contents
// of its own is shared.
datum* constant_value(datum* constant) {
    bool plain = constant && (constant->union_type == UNION_INTEGERS || constant->union_type == UNION_REAL) &&
                 constant->company && !constant->company->ops;
    if (!plain || !several_worker_threads()) return add_ref(constant);
    return own_copy_of(constant);
}

// Ends one finished instance; returns the parent whose call of it is now done, or null (also when the call's
// count in the parent went with a call that its outputs made ready).
instance* end_instance(instance* inst) {
    bool retried = inst->transaction && finish_transaction(inst);
    TRACE_HOOK(if (!retried) trace_report_waiting_of(inst));
    bool handed_on = false;
    if (!retried && inst->callback == call_done_callback) {
        handed_on = deliver_child_outputs(inst->parent, inst->worker_num, inst, true);
    } else if (!retried && inst->callback) {
        inst->callback(inst->parent, inst->worker_num, inst, inst->callback_data);
    }
    release_call_states(inst);
    if (!retried && profile_collected()) add_profile_time(inst->def, profile_ticks() - inst->start_ticks);
    instance* parent = retried || handed_on ? nullptr : inst->parent;
    TRACE_HOOK(trace_instance_ended(inst, retried));
    free_instance(inst);
    return parent;
}

}  // namespace

call_state* call_state_at(instance* inst, int32_t index) {
    return reinterpret_cast<call_state*>(reinterpret_cast<char*>(inst->workerlist) +
                                         inst->layout->entries[index].offset);
}

int32_t instance_entry_count(const instance* inst) { return inst->layout ? inst->layout->num_workers : 0; }

int32_t call_state_slots(const instance* inst, int32_t index) { return inst->layout->entries[index].num_inputs; }

datum** call_state_value(instance* inst, int32_t index) { return value_of(inst, index); }

void make_lookup_arrays(program* prog) {
    for_each_def(prog, [](worker_def* def) {
        if (!(def->type & TYPE_CUSTOM) || (def->type & TYPE_MASK) != 0 || !def->implementation.body) return;
        refresh_layout(def->implementation.body);
    });
}

instance* init_custom_worker(int32_t worker_num, instance* parent, worker_def* def, completion_callback callback,
                             void* callback_data, datum** params) {
    const body_layout* layout = current_layout(def->implementation.body);
    instance* inst = new_instance(layout);
    inst->def = def;
    inst->callback = callback;
    inst->callback_data = callback_data;
    inst->parent = parent;
    inst->worker_num = worker_num;
    // the creator's own hold: the instance cannot end while its first calls are still being queued
    inst->in_progress.store(1, std::memory_order_relaxed);
    inst->transaction = nullptr;
    inst->outer_transaction = enclosing_writer(parent);
    inst->start_ticks = profile_collected() ? profile_ticks() : 0;
    if (def->num_uses != 0 && !build_transaction(inst)) {
        int32_t inputs = params ? __atomic_load_n(&def->num_inputs, __ATOMIC_ACQUIRE) : 0;
        for (int32_t i = 0; i < inputs; ++i) release_ref(params[i]);
        free_instance(inst);
        return nullptr;
    }
    TRACE_HOOK(trace_instance_made(inst));
    if (params) hand_out_inputs(inst, params);
    if (queue_ready_at_start(inst)) return inst;
    // an instance with nothing ready could never do anything: dropping the hold ends it at once
    cleanup_check(-1, inst);
    return inst;
}

int32_t process_worker(int32_t worker_num, instance* inst) {
    TRACE_HOOK(trace_run_scope trace_scope(inst, worker_num));
    const entry_layout& el = inst->layout->entries[worker_num];
    worker_entry& e = inst->def->implementation.body->worker_list[worker_num];
    call_state* s = state_of(inst, worker_num);
    run_params run(el.capacity, el.num_inputs);
    datum** params = run.slots;
    take_inputs(s, el, params);
    switch (el.type) {
        case ENTRY_CALL: {
            int32_t result = execute_entry_call(&e, worker_num, inst, params, el.capacity);
            if (result == CALL_DONE && finish_run(s, el, params, worker_num, inst)) return ENTRY_RUN_GOES_ON;
            TRACE_HOOK(if (result == CALL_GOES_ON) trace_scope.call_goes_on());
            return result;
        }
        case ENTRY_GET_GLOBAL: {
            datum* value = nullptr;
            int32_t result = read_global(inst, worker_num, &value);
            if (result != ENTRY_RUN_DONE) return result;
            let_go_of_what_never_runs(el, &value, 1, worker_num, inst);
            if (deliver_outputs(&value, 1, worker_num, inst, true)) return ENTRY_RUN_GOES_ON;
            return ENTRY_RUN_DONE;
        }
        case ENTRY_SET_GLOBAL:
            return write_global(inst, worker_num, params[0]);
        case ENTRY_GET_ROOM:
        case ENTRY_SET_ROOM: {
            int32_t result = el.type == ENTRY_GET_ROOM ? get_comp_room_by_name(params, e.name, worker_num, inst)
                                                       : set_comp_room_by_name(params, e.name, worker_num, inst);
            if (result == CALL_DONE && finish_run(s, el, params, worker_num, inst)) return ENTRY_RUN_GOES_ON;
            return result;
        }
        case ENTRY_CONSTANT:
            params[0] = constant_value(e.value_index.constant);
            return deliver_outputs(params, 1, worker_num, inst, true) ? ENTRY_RUN_GOES_ON : ENTRY_RUN_DONE;
        default:
            return run_plain_entry(s, el, params, worker_num, inst) ? ENTRY_RUN_GOES_ON : ENTRY_RUN_DONE;
    }
}

void process_outputs(datum** outputs, int32_t worker_num, instance* inst) {
    if (!inst->layout || worker_num < 0 || worker_num >= inst->layout->num_workers) return;
    process_outputs_n(outputs, inst->layout->entries[worker_num].num_outputs, worker_num, inst);
}

void process_outputs_n(datum** outputs, int32_t count, int32_t worker_num, instance* inst) {
    TRACE_HOOK(trace_call_finished(inst, worker_num));
    if (inst->layout && worker_num >= 0 && worker_num < inst->layout->num_workers) {
        let_go_of_what_never_runs(inst->layout->entries[static_cast<size_t>(worker_num)], outputs, count, worker_num,
                                  inst);
    }
    deliver_outputs(outputs, count, worker_num, inst, false);
}

void cleanup_check(int32_t, instance* inst) {
    // the acquire side sees every write of the entries that finished before, on whatever thread
    while (inst && policy_add(inst->in_progress, -1) == 1) inst = end_instance(inst);
}

void cleanup_custom_worker(instance* inst) {
    instance* parent = end_instance(inst);
    if (parent) cleanup_check(-1, parent);
}

void call_done_callback(instance* parent, int32_t worker_num, instance* child, void*) {
    deliver_child_outputs(parent, worker_num, child, false);
}

void list_done_callback(instance* parent, int32_t worker_num, instance* child, void*) {
    int32_t count = __atomic_load_n(&child->def->num_outputs, __ATOMIC_ACQUIRE);
    run_params outputs(count);
    gather_outputs(child, outputs.slots, count);
    datum* list = new_list(child->def->program);
    for (int32_t o = 0; o < count; ++o) {
        datum* params[2] = {list, outputs.slots[o]};
        list_append(params, nullptr);
        list = params[0];
    }
    if (parent) {
        process_outputs_n(&list, 1, worker_num, parent);
    } else {
        release_ref(list);
    }
}

void release_constant_copies() {
    for (constant_copy& slot : constant_copies) {
        release_ref(slot.copy);
        slot = constant_copy{};
    }
}

int64_t instance_block_bytes(worker_def* def) {
    const body_layout* layout = current_layout(def->implementation.body);
    int32_t block_class = block_class_for(instance_bytes(layout));
    return block_class >= 0 ? static_cast<int64_t>(class_bytes(block_class))
                            : static_cast<int64_t>(instance_bytes(layout));
}

#if defined(KAROVEL_TRACE) && KAROVEL_TRACE

namespace {

// The wires into each entry's inputs: per entry, per input, the entries that feed it.
std::vector<std::vector<std::vector<int32_t>>> feeders_of(const body_layout* layout) {
    std::vector<std::vector<std::vector<int32_t>>> feeders(static_cast<size_t>(layout->num_workers));
    for (int32_t k = 0; k < layout->num_workers; ++k) feeders[k].resize(layout->entries[k].num_inputs);
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        const entry_layout& el = layout->entries[k];
        for (int32_t i = el.first_wire; i < el.end_wire; ++i) {
            const layout_wire& w = layout->wires[i];
            if (w.input >= 0) feeders[w.to][w.input].push_back(k);
        }
    }
    return feeders;
}

// An entry waits for good when it lacks an input that nothing is wired to, or that only entries which wait for good
// feed, or when it holds some of its inputs and lacks others. An entry that lacks only its control input is in a
// block that was not taken: that is no waiting.
std::vector<waiting_entry> find_waiting_entries(instance* inst) {
    const body_layout* layout = inst->layout;
    const worker_entry* entries = inst->def->implementation.body->worker_list;
    auto feeders = feeders_of(layout);
    auto n = static_cast<size_t>(layout->num_workers);
    std::vector<bool> waits(n, false);
    auto slot_empty = [&](int32_t k, int32_t i) { return __atomic_load_n(&state_of(inst, k)->slots[i], __ATOMIC_RELAXED) == nullptr; };
    auto slot_holds = [&](int32_t k, int32_t i) { return holds_reference(__atomic_load_n(&state_of(inst, k)->slots[i], __ATOMIC_RELAXED)); };
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t k = 0; k < layout->num_workers; ++k) {
            if (waits[k]) continue;
            const entry_layout& el = layout->entries[k];
            bool lacks = false, holds = false, stuck_input = false;
            for (int32_t i = 0; i < el.num_inputs; ++i) {
                if (slot_holds(k, i)) holds = true;
                if (!slot_empty(k, i)) continue;
                lacks = true;
                const std::vector<int32_t>& from = feeders[k][i];
                bool all_wait = !from.empty();
                for (int32_t f : from) all_wait = all_wait && waits[f];
                if (from.empty() || all_wait) stuck_input = true;
            }
            if (lacks && (holds || stuck_input)) {
                waits[k] = true;
                changed = true;
            }
        }
    }
    std::vector<waiting_entry> found;
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        if (!waits[k]) continue;
        waiting_entry w{k, {}};
        for (int32_t i = 0; i < layout->entries[k].num_inputs; ++i) {
            if (!slot_empty(k, i)) continue;
            std::string text = "input " + std::to_string(i);
            const std::vector<int32_t>& from = feeders[k][i];
            if (from.empty()) {
                text += " (nothing is wired to it)";
            } else {
                text += " (from";
                for (size_t f = 0; f < from.size(); ++f) text += std::string(f ? ", " : " ") + entries[from[f]].name;
                text += ")";
            }
            w.lacks.push_back(text);
        }
        found.push_back(std::move(w));
    }
    return found;
}

}  // namespace

void trace_report_waiting_of(instance* inst) { trace_waiting_entries(inst, find_waiting_entries(inst)); }

#endif
