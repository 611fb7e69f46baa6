// Building the layouts of bodies and publishing them.
#include "engine/body_layout.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/instance.h"
#include "engine/instance_blocks.h"
#include "engine/invoke.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"

namespace {

constexpr int32_t ROOM_PARAMS = 31;  // an accessor worker of a room may write up to this many outputs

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
int64_t call_state_bytes(int32_t slots) { return static_cast<int64_t>(sizeof(datum*)) * slots; }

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

// Counts in each wire of wires[first .. end) the wires from it on that lead to its consumer, side by side (run).
void count_runs(std::vector<layout_wire>& wires, int32_t first, int32_t end) {
    for (int32_t i = end - 1; i >= first; --i) {
        wires[i].run = i + 1 < end && wires[i + 1].to == wires[i].to ? wires[i + 1].run + 1 : 1;
    }
}

// Body lock held, lookup lists current: the entry's outgoing wires, in wire order, but for the control inputs of
// the entries marked in implied (see implied_controls).
void add_entry_wires(body_layout* layout, const custom_worker* body, int32_t k, const std::vector<bool>& implied) {
    entry_layout& el = layout->entries[k];
    el.first_wire = static_cast<int32_t>(layout->wires.size());
    for (int32_t p = body->worker_list[k].output_wire_start; body->output_wires[p] >= 0; ++p) {
        const wire& w = body->wire_list[body->output_wires[p]];
        if (w.from != k) break;
        if (!wire_fits(body, w)) continue;
        if (w.input < 0 && implied[w.to]) continue;
        int32_t slot = w.input < 0 ? std::max(body->worker_list[w.to].num_inputs, 0) : w.input;
        layout->wires.push_back(layout_wire{w.to, w.output, w.input, false, false, false, slot, 0, 0, 0, 1, false});
    }
    el.end_wire = static_cast<int32_t>(layout->wires.size());
    count_runs(layout->wires, el.first_wire, el.end_wire);
    std::vector<bool> seen(static_cast<size_t>(std::max(el.num_outputs, 0)), false);
    for (int32_t i = el.end_wire - 1; i >= el.first_wire; --i) {
        layout_wire& w = layout->wires[i];
        if (!seen[w.output]) w.last_of_output = seen[w.output] = true;
    }
}

// The entry's wires grouped by output (body_layout::output_wires), for an entry of two outputs or more that has no
// sole consumer.
void add_output_wires(body_layout* layout, entry_layout& el) {
    el.by_output = -1;
    if (el.num_outputs < 2 || el.sole_consumer >= 0 || el.first_wire == el.end_wire) return;
    el.by_output = static_cast<int32_t>(layout->output_wire_start.size());
    for (int32_t o = 0; o < el.num_outputs; ++o) {
        auto first = static_cast<int32_t>(layout->output_wires.size());
        layout->output_wire_start.push_back(first);
        for (int32_t i = el.first_wire; i < el.end_wire; ++i) {
            if (layout->wires[i].output == o) layout->output_wires.push_back(layout->wires[i]);
        }
        count_runs(layout->output_wires, first, static_cast<int32_t>(layout->output_wires.size()));
    }
    layout->output_wire_start.push_back(static_cast<int32_t>(layout->output_wires.size()));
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

// ---- control inputs that another input implies ----
//
// An entry of an If's branch gets a control input from the If's output, and so does every entry that reads what the
// branch made: a `-` whose other input is a constant of the branch, a call of what that `-` gives. Its control then
// always arrives before the value that makes it ready, since that value comes from an entry that only runs after
// the control's output fired, and waiting for it only costs a count at each delivery of the output and a bit to
// clear at each run. Such a control input is left out of the layout: the entry becomes ready at the same fill,
// queued at the same place, and can never run in a run where the output stays empty, as before.
//
// Output X of an entry P that runs at most once: the entries after it are those whose one control wire comes from
// X, and those with an input slot that only wires from entries after X lead into. Of these, every run comes after X
// fired: the first of them to run either waited for its control, or needed a value from another of them that ran
// before it. An entry whose one control wire comes from X has its control implied when it runs at most once and has
// an input slot that only wires from other entries after X lead into: leaving the control out lets it run no sooner
// and no more often. The trace build keeps every wire, so that its record of values along wires stays whole.

// The one wire into the control input of entry e, when it has exactly one, else null.
const incoming_wire* sole_control_wire(const body_layout& layout, const feed_map& feeds, int32_t e) {
    const entry_layout& el = layout.entries[e];
    if (!el.control_in_count || feeds.slots[e][el.num_inputs].wires != 1) return nullptr;
    for (const incoming_wire& w : feeds.incoming[e]) {
        if (w.slot == el.num_inputs) return &w;
    }
    return nullptr;
}

// Whether input slot `slot` of entry e has wires, and all of them come from entries marked in `from`, e excepted.
bool fed_only_by(const feed_map& feeds, int32_t e, int32_t slot, const std::vector<bool>& from) {
    if (feeds.slots[e][slot].wires == 0) return false;
    for (const incoming_wire& w : feeds.incoming[e]) {
        if (w.slot == slot && (w.from == e || !from[w.from])) return false;
    }
    return true;
}

bool has_slot_fed_only_by(const body_layout& layout, const feed_map& feeds, int32_t e, const std::vector<bool>& from) {
    for (int32_t i = 0; i < layout.entries[e].num_inputs; ++i) {
        if (fed_only_by(feeds, e, i, from)) return true;
    }
    return false;
}

// Per entry, whether its control input is implied by another of its inputs, as above.
std::vector<bool> implied_controls(const body_layout& layout) {
    auto n = static_cast<size_t>(layout.num_workers);
    std::vector<bool> implied(n, false);
    if (layout_keeps_every_wire()) return implied;
    feed_map feeds = map_feeds(layout);
    std::vector<bool> once = entries_run_once(layout, feeds);
    std::vector<const incoming_wire*> control(n, nullptr);
    for (int32_t e = 0; e < layout.num_workers; ++e) control[e] = sole_control_wire(layout, feeds, e);
    std::vector<bool> done(n, false);  // the controls whose output was looked at
    for (int32_t first = 0; first < layout.num_workers; ++first) {
        if (!control[first] || done[first]) continue;
        int32_t p = control[first]->from;
        int32_t x = control[first]->output;
        std::vector<bool> after(n, false);
        for (int32_t e = 0; e < layout.num_workers; ++e) {
            if (control[e] && control[e]->from == p && control[e]->output == x && e != p) after[e] = done[e] = true;
        }
        if (!once[p]) continue;
        for (bool changed = true; changed;) {
            changed = false;
            for (int32_t e = 0; e < layout.num_workers; ++e) {
                if (after[e] || e == p || !has_slot_fed_only_by(layout, feeds, e, after)) continue;
                after[e] = changed = true;
            }
        }
        for (int32_t e = 0; e < layout.num_workers; ++e) {
            bool from_x = control[e] && control[e]->from == p && control[e]->output == x && e != p;
            if (from_x && once[e] && has_slot_fed_only_by(layout, feeds, e, after)) implied[e] = true;
        }
    }
    return implied;
}

// The outputs that never fire once `output` of entry k stayed empty: that one, and every output of the entries that
// can never run then (dead).
struct silent_outputs {
    int32_t k;
    int32_t output;
    std::vector<bool> dead;
    bool never_fires(const incoming_wire& w) const { return (w.from == k && w.output == output) || dead[w.from]; }
};

// The entries that can never run when `output` of entry k never fires, in entry order; `silent` is filled in.
std::vector<int32_t> dead_below(const body_layout& layout, const feed_map& feeds, int32_t k, int32_t output,
                                silent_outputs* silent) {
    *silent = silent_outputs{k, output, std::vector<bool>(static_cast<size_t>(layout.num_workers), false)};
    std::vector<bool>& dead = silent->dead;
    auto never_fires = [silent](const incoming_wire& w) { return silent->never_fires(w); };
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

// The steps that let go of what entry e holds once it can never run. Only the slots that a value may still reach
// need one: the others stay empty, and the entry never becomes ready, since one of its slots can never be filled
// (a control input kept in the count only adds a fill, and holds nothing).
void add_dead_slots(body_layout* layout, const feed_map& feeds, const silent_outputs& silent, int32_t e) {
    const entry_layout& el = layout->entries[e];
    auto slot_at = [&](int32_t slot) { return el.offset + static_cast<uint32_t>(slot * sizeof(datum*)); };
    if (el.type == ENTRY_INPUT) {
        // its only slot, the control input, is fed by outputs that never fire: nothing but its input is there
        layout->dead_slots.push_back(dead_slot{slot_at(el.value_slot), dead_action::empty_value});
        return;
    }
    auto may_be_reached = [&](int32_t slot) {
        for (const incoming_wire& w : feeds.incoming[e]) {
            if (w.slot == slot && !silent.never_fires(w)) return true;
        }
        return false;
    };
    for (int32_t i = 0; i < el.num_inputs; ++i) {
        if (may_be_reached(i)) layout->dead_slots.push_back(dead_slot{slot_at(i), dead_action::mark_taken});
    }
}

// The wires that nothing races with for their slot: see layout_wire::only_filler.
void mark_only_fillers(body_layout* layout, const feed_map& feeds, const std::vector<bool>& once) {
    std::vector<uint32_t> marked;
    for (const dead_slot& d : layout->dead_slots) marked.push_back(d.offset);
    std::sort(marked.begin(), marked.end());
    auto sole_once = [&](int32_t to, int32_t input) {
        const slot_feeds& f = feeds.slots[to][slot_of(layout->entries[to], input)];
        return f.wires == 1 && once[f.producer];
    };
    // a dead entry's release never touches the bit of a control input kept in the count
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        entry_layout& el = layout->entries[k];
        el.control_once = el.control_in_count && sole_once(k, -1);
    }
    auto mark = [&](layout_wire& w) {
        const entry_layout& to = layout->entries[w.to];
        if (w.slot < 0) {
            w.only_filler = w.input < 0 && to.control_once;
            return;
        }
        uint32_t at = to.offset + static_cast<uint32_t>(w.slot) * static_cast<uint32_t>(sizeof(datum*));
        w.only_filler = sole_once(w.to, w.input) && !std::binary_search(marked.begin(), marked.end(), at);
    };
    for (layout_wire& w : layout->wires) mark(w);
    for (layout_wire& w : layout->output_wires) mark(w);
}

// Whether an instance that ended holds no value in any slot but its output entries' (which the end gathers).
// An entry is exact when it runs at most once, and every slot it waits for (its inputs and control input) has one
// wire into it, from an exact entry that gives a value whenever it runs (a constant of a value, a local) or from an
// output whose kill set lets go of what never runs when it stays empty. Then, when every such producer gives its
// value, each slot is filled once and the entry runs once, taking what it holds; when one stays empty or never runs,
// the entry is among the dead of the first kill set that finds it stuck, and that release empties or marks the
// slots a value may still reach. An entry that one fill makes ready runs at each fill, and an input entry without a
// control input runs at the start: neither can be left holding anything. Only a slot of another entry could be.
bool ends_drained(const body_layout& layout, const feed_map& feeds, const std::vector<bool>& once) {
    auto n = static_cast<size_t>(layout.num_workers);
    std::vector<bool> exact(n, false);
    auto gives_when_run = [&](int32_t k) {
        const entry_layout& el = layout.entries[k];
        return (el.type == ENTRY_CONSTANT && el.constant) || el.type == ENTRY_LOCAL;
    };
    auto slot_fed_once = [&](int32_t k, int32_t slot) {
        const slot_feeds& f = feeds.slots[k][slot];
        if (f.wires != 1 || !exact[f.producer]) return false;
        if (gives_when_run(f.producer)) return true;
        // a constant or a local has no kill sets: an empty constant leaves its consumers stuck for good
        int32_t type = layout.entries[f.producer].type;
        if (type == ENTRY_CONSTANT || type == ENTRY_LOCAL) return false;
        for (const incoming_wire& w : feeds.incoming[k]) {
            if (w.slot == slot) return w.output < KILLING_OUTPUTS;
        }
        return false;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t k = 0; k < layout.num_workers; ++k) {
            if (exact[k] || !once[k]) continue;
            const entry_layout& el = layout.entries[k];
            bool fed = true;
            for (int32_t slot = 0; slot < el.need && fed; ++slot) fed = slot_fed_once(k, slot);
            if (fed) {
                exact[k] = true;
                changed = true;
            }
        }
    }
    for (int32_t k = 0; k < layout.num_workers; ++k) {
        const entry_layout& el = layout.entries[k];
        bool emptied_by_runs = el.need == 0 || (el.need == 1 && el.num_inputs == 1 && el.type != ENTRY_INPUT);
        bool gathered = el.type == ENTRY_OUTPUT && el.state_slots <= 1;
        if (el.state_slots > 0 && !gathered && !emptied_by_runs && !exact[k]) return false;
    }
    return true;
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
            silent_outputs silent;
            std::vector<int32_t> dead = dead_below(*layout, feeds, k, o, &silent);
            if (dead.empty()) continue;
            auto first = static_cast<int32_t>(layout->dead_slots.size());
            for (int32_t e : dead) add_dead_slots(layout, feeds, silent, e);
            layout->kill_sets.push_back(kill_set{o, first, static_cast<int32_t>(layout->dead_slots.size())});
            el.kill_outputs = static_cast<uint8_t>(el.kill_outputs | 1u << o);
        }
    }
    layout->kill_start[layout->num_workers] = static_cast<int32_t>(layout->kill_sets.size());
    mark_only_fillers(layout, feeds, once);
    layout->drained_at_end = ends_drained(*layout, feeds, once);
}

// The one-thread form of a wire (wire_step).
wire_step step_of(const body_layout& layout, const layout_wire& w) {
    const entry_layout& to = layout.entries[w.to];
    wire_step step{wire_step_kind::fill, w.last_of_output, to.moves_only, w.output, w.to, w.input, 0, to.count_offset,
                   to.need, to.need + (to.control_in_count ? CONTROL_ARRIVED : 0)};
    uint32_t slot_offset = to.offset + static_cast<uint32_t>(w.slot) * static_cast<uint32_t>(sizeof(datum*));
    if (w.input >= 0) {
        step.kind = to.counts_fills ? wire_step_kind::fill_counted : wire_step_kind::fill;
        step.slot = slot_offset;
    } else {
        // an entry with a control input always counts its fills, the control input a bit of the count
        bool alone = to.num_inputs == 0 && to.need == 1;
        step.kind = !to.control_once ? wire_step_kind::control
                    : alone          ? wire_step_kind::control_alone
                                     : wire_step_kind::control_once;
    }
    return step;
}

// Whether the one-thread run of op delivers its one value by a step of a kind it knows (run_code_of): the kinds
// that give one value, and a call of two inputs, whose Whole Number work in line does.
bool folds_step(entry_op op) {
    switch (op) {
        case entry_op::constant:
        case entry_op::constant_after_control:
        case entry_op::made_once:
        case entry_op::made_once_after_control:
        case entry_op::input_once:
        case entry_op::input_after_control:
        case entry_op::local:
        case entry_op::call_two:
            return true;
        default:
            return false;
    }
}

// Whether the one-thread run of op delivers its one value along several wires by steps of one fill kind it knows
// (run_code_of_steps): the kinds that give one value without a call.
bool folds_steps(entry_op op) { return op != entry_op::call_two && folds_step(op); }

// The run code of el, whose op, steps and steps' kind are made.
uint8_t run_code_for(const entry_layout& el) {
    if (el.one_wire && folds_step(el.op) && el.steps->kind != wire_step_kind::control_alone) {
        return run_code_of(el.op, el.steps->kind);
    }
    bool fills = el.steps_kind == static_cast<int8_t>(wire_step_kind::fill) ||
                 el.steps_kind == static_cast<int8_t>(wire_step_kind::fill_counted);
    if (el.one_output && fills && folds_steps(el.op)) {
        return run_code_of_steps(el.op, static_cast<wire_step_kind>(el.steps_kind));
    }
    return run_code_of(el.op);
}

// The op of el once its control_once is known: an entry that its one control alone makes ready, and that only once,
// runs as one without a control, since the one thread delivers that control by a step that keeps no count
// (control_alone) and there is no bit to clear. Every other entry keeps its op.
entry_op op_without_control_alone(const entry_layout& el) {
    if (!el.control_once) return el.op;
    switch (el.op) {
        case entry_op::constant_after_control:
            return entry_op::constant;
        case entry_op::made_once_after_control:
            return entry_op::made_once;
        case entry_op::input_after_control:
            return entry_op::input_once;
        default:
            return el.op;
    }
}

// The kind that every step of [w, end) is, or -1 when they differ or there are none.
int8_t kind_of_steps(const wire_step* w, const wire_step* end) {
    if (w == end) return -1;
    for (const wire_step* k = w; k != end; ++k) {
        if (k->kind != w->kind) return -1;
    }
    return static_cast<int8_t>(w->kind);
}

// The steps of every wire, and for each entry delivered by output what its outputs but one let go of when that one
// alone fired.
void compile_steps(body_layout* layout) {
    for (const layout_wire& w : layout->wires) layout->steps.push_back(step_of(*layout, w));
    for (const layout_wire& w : layout->output_wires) layout->output_steps.push_back(step_of(*layout, w));
    for (entry_layout& el : layout->entries) {
        el.op = op_without_control_alone(el);
        el.steps = layout->steps.data() + el.first_wire;
        el.steps_end = layout->steps.data() + el.end_wire;
        el.one_output = el.num_outputs == 1 && el.end_wire > el.first_wire;
        el.steps_kind = kind_of_steps(el.steps, el.steps_end);
        // the one wire is then the last of output 0, so its value moves into the slot
        el.one_wire = el.num_outputs == 1 && el.end_wire - el.first_wire == 1 && el.steps->output == 0;
        el.run_code = run_code_for(el);
    }
    // the dead steps first, so that the pointers into them stay put
    std::vector<int32_t> dead_start(layout->output_wire_start.size(), 0);
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        const entry_layout& el = layout->entries[k];
        if (el.by_output < 0) continue;
        for (int32_t o = 0; o <= el.num_outputs; ++o) {
            dead_start[el.by_output + o] = static_cast<int32_t>(layout->sole_output_dead.size());
            if (o == el.num_outputs) break;
            for (int32_t i = layout->kill_start[k]; i < layout->kill_start[k + 1]; ++i) {
                const kill_set& ks = layout->kill_sets[i];
                if (ks.output == o) continue;
                layout->sole_output_dead.insert(layout->sole_output_dead.end(), layout->dead_slots.begin() + ks.first,
                                                layout->dead_slots.begin() + ks.end);
            }
        }
    }
    const dead_slot* dead = layout->sole_output_dead.data();
    const wire_step* steps = layout->output_steps.data();
    layout->sole_outputs.resize(layout->output_wire_start.size());
    for (size_t i = 0; i + 1 < layout->output_wire_start.size(); ++i) {
        const int32_t* start = &layout->output_wire_start[i];
        layout->sole_outputs[i] = sole_output_delivery{dead + dead_start[i], dead + dead_start[i + 1],
                                                       steps + start[0], steps + start[1],
                                                       kind_of_steps(steps + start[0], steps + start[1])};
    }
    for (entry_layout& el : layout->entries) {
        el.sole_outputs = el.by_output >= 0 ? layout->sole_outputs.data() + el.by_output : nullptr;
    }
}

// The input and output entries, in entry order; the last entry of each input number takes the caller's reference.
void add_io_entries(body_layout* layout) {
    std::vector<int32_t> last_input_entry;
    bool numbered = true;  // no input entry without a number of the worker's
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        const entry_layout& el = layout->entries[k];
        if (el.type == ENTRY_INPUT && el.io_num < 0) numbered = false;
        if (el.type != ENTRY_INPUT || el.io_num < 0) continue;
        auto at = static_cast<size_t>(el.io_num);
        if (at >= last_input_entry.size()) last_input_entry.resize(at + 1, -1);
        last_input_entry[at] = k;
    }
    layout->inputs_covered = numbered ? static_cast<int32_t>(last_input_entry.size()) : -1;
    for (int32_t k : last_input_entry) {
        if (k >= 0) layout->entries[k].last_of_input = true;
        if (k < 0) layout->inputs_covered = -1;
    }
    for (int32_t k = 0; k < layout->num_workers; ++k) {
        const entry_layout& el = layout->entries[k];
        if (el.type != ENTRY_INPUT && el.type != ENTRY_OUTPUT) continue;
        io_entry io{el.io_num, el.offset + static_cast<uint32_t>(el.value_slot * sizeof(datum*)), el.last_of_input};
        (el.type == ENTRY_INPUT ? layout->input_entries : layout->output_entries).push_back(io);
    }
    size_t lone = layout->input_entries.size();
    if (layout->inputs_covered == 1 && lone <= 2) {
        layout->lone_input_entries = static_cast<int32_t>(lone);
        for (size_t i = 0; i < lone; ++i) layout->lone_input_offsets[i] = layout->input_entries[i].value_offset;
    }
    std::vector<bool> output_seen(layout->output_entries.size(), false);
    layout->outputs_once = static_cast<int32_t>(layout->output_entries.size());
    for (const io_entry& io : layout->output_entries) {
        auto at = static_cast<size_t>(io.io_num);
        if (io.io_num < 0 || at >= output_seen.size() || output_seen[at]) layout->outputs_once = -1;
        if (layout->outputs_once >= 0) output_seen[at] = true;
    }
}

// The short way of the entry's run under one thread, when it has one; el's other fields are made.
entry_op op_of(const entry_layout& el) {
    bool no_control = !el.control_in_count;
    bool control_alone = el.control_in_count && el.num_inputs == 0 && el.need == 1;
    switch (el.type) {
        case ENTRY_CONSTANT:
            // a value made once stays one while the program lives
            if (el.constant && is_shared_forever(el.constant)) {
                return no_control ? entry_op::made_once : control_alone ? entry_op::made_once_after_control
                                                                        : entry_op::general;
            }
            return no_control ? entry_op::constant : control_alone ? entry_op::constant_after_control
                                                                   : entry_op::general;
        case ENTRY_INPUT:
            if (el.need == 0) return entry_op::input_once;
            return control_alone ? entry_op::input_after_control : entry_op::general;
        case ENTRY_LOCAL:
            return el.num_inputs == 1 ? entry_op::local : entry_op::general;
        case ENTRY_OUTPUT:
            return el.num_inputs == 1 && no_control && el.value_slot == 0 ? entry_op::output : entry_op::general;
        case ENTRY_CALL:
            if (el.capacity > RUN_FEW_PARAMS) return entry_op::general;
            if ((el.callee->flags & FLAG_BRANCH) && el.num_inputs == 1 && el.num_outputs == 2) return entry_op::branch;
            if ((el.callee->type & TYPE_CUSTOM) && (el.callee->type & TYPE_MASK) != TYPE_MAGIC &&
                (el.num_inputs == 1 || el.num_inputs == 2)) {
                return entry_op::call_custom;
            }
            return el.num_inputs == 1 ? entry_op::call_one : el.num_inputs == 2 ? entry_op::call_two
                                                                                : entry_op::general;
        default:
            return entry_op::general;
    }
}

// Per batch of READY_BATCH of the entries, bit i: the batch's entry i only moves a value.
std::vector<uint32_t> moves_only_masks(const body_layout& layout, const std::vector<int32_t>& entries) {
    std::vector<uint32_t> masks;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i % READY_BATCH == 0) masks.push_back(0);
        if (layout.entries[entries[i]].moves_only) masks.back() |= 1u << i % READY_BATCH;
    }
    return masks;
}

// Body lock held. The control inputs of the entries marked in implied are left out.
body_layout* build_layout(custom_worker* body, const std::vector<bool>& implied) {
    auto* layout = new body_layout;
    layout->num_workers = body->num_workers;
    layout->entries.resize(static_cast<size_t>(body->num_workers));
    layout->names.reserve(static_cast<size_t>(body->num_workers));
    int64_t offset = 0;
    for (int32_t k = 0; k < body->num_workers; ++k) {
        const worker_entry& e = body->worker_list[k];
        entry_layout& el = layout->entries[k];
        el.type = e.type;
        el.num_inputs = std::max(e.num_inputs, 0);
        el.num_outputs = std::max(e.num_outputs, 0);
        bool control = e.null_input && !implied[k];
        el.need = el.num_inputs + (control ? 1 : 0);
        el.capacity = capacity_of(e);
        el.io_num = e.io_num;
        el.moves_only = e.type == ENTRY_CONSTANT || e.type == ENTRY_LOCAL || e.type == ENTRY_INPUT ||
                        e.type == ENTRY_OUTPUT;
        // a control input alone is counted too: a 4-byte bit rather than an 8-byte slot
        el.counts_fills = el.need >= 2 || (el.need == 1 && el.num_inputs == 0);
        // so does every entry with a control input, which is a bit of its count, not a slot
        el.control_in_count = control;
        int32_t own_slots = el.num_inputs;
        // an output entry keeps the value it was given in its input slot, an input entry needs a slot of its own
        bool value_in_input = e.type == ENTRY_OUTPUT && el.num_inputs >= 1;
        bool own_value = (e.type == ENTRY_INPUT || e.type == ENTRY_OUTPUT) && !value_in_input;
        el.value_slot = value_in_input ? 0 : own_value ? own_slots : -1;
        el.state_slots = own_slots + (own_value ? 1 : 0);
        el.callee = nullptr;
        if (e.type == ENTRY_CALL) el.callee = e.value_index.callee;
        if (e.type == ENTRY_CONSTANT) el.constant = e.value_index.constant;
        el.cached_method = nullptr;
        layout->names.emplace_back(e.name);
        el.offset = static_cast<uint32_t>(offset);
        el.count_offset = 0;
        offset += call_state_bytes(el.state_slots);
        if (el.num_inputs == 0 && !control) layout->ready_at_start.push_back(k);
    }
    layout->held_slots = static_cast<int32_t>(offset / static_cast<int64_t>(sizeof(datum*)));
    // the fill counts, after every slot
    for (entry_layout& el : layout->entries) {
        if (!el.counts_fills) continue;
        el.count_offset = static_cast<uint32_t>(offset);
        offset += static_cast<int64_t>(sizeof(int32_t));
    }
    layout->states_bytes = (offset + 7) / 8 * 8;
    set_block_class(layout);
    for (int32_t k = 0; k < body->num_workers; ++k) add_entry_wires(layout, body, k, implied);
    std::vector<int32_t> feeds(static_cast<size_t>(body->num_workers), 0);
    for (const layout_wire& w : layout->wires) feeds[w.to]++;
    for (int32_t k = 0; k < body->num_workers; ++k) {
        entry_layout& el = layout->entries[k];
        el.single_feed = el.num_inputs == 1 && el.need == 1 && feeds[k] == 1;
        el.sole_consumer = sole_consumer_of(*layout, el);
        el.last_of_input = false;
        el.op = op_of(el);
    }
    for (layout_wire& w : layout->wires) {
        const entry_layout& to = layout->entries[w.to];
        w.to_counts_fills = to.counts_fills;
        w.to_moves_only = to.moves_only;
        w.to_offset = to.offset;
        w.to_count_offset = to.count_offset;
        if (w.input < 0) w.slot = -1;  // a bit of the consumer's count
        w.to_need = to.need;
    }
    for (entry_layout& el : layout->entries) add_output_wires(layout, el);
    add_io_entries(layout);
    for (int32_t k : layout->ready_at_start) {
        int32_t type = layout->entries[k].type;
        if (type != ENTRY_INPUT && type != ENTRY_CONSTANT) layout->queued_when_owned.push_back(k);
    }
    auto first_calls = static_cast<int32_t>(layout->ready_at_start.size());
    layout->first_calls_in_one_batch = first_calls >= 1 && first_calls <= READY_BATCH ? first_calls : 0;
    layout->ready_moves_only = moves_only_masks(*layout, layout->ready_at_start);
    layout->queued_when_owned_moves_only = moves_only_masks(*layout, layout->queued_when_owned);
    find_kill_sets(layout);
    compile_steps(layout);
    layout->ends_with_one_output = layout->drained_at_end && layout->outputs_once == 1;
    layout->one_output_offset = layout->outputs_once == 1 ? layout->output_entries[0].value_offset : 0;
    layout->plain_end_mark = layout->ends_with_one_output ? ENDS_PLAINLY : 0;
    return layout;
}

// Body lock held: the layout of body, built again without the control inputs that others imply when it has any.
body_layout* build_layout_of(custom_worker* body) {
    body_layout* layout = build_layout(body, std::vector<bool>(static_cast<size_t>(body->num_workers), false));
    std::vector<bool> implied = implied_controls(*layout);
    if (std::find(implied.begin(), implied.end(), true) == implied.end()) return layout;
    delete layout;
    return build_layout(body, implied);
}

void publish_layout(const custom_worker* body, const body_layout* layout) {
    std::lock_guard guard(layout_mutex);
    auto [it, fresh] = layouts().try_emplace(body, layout);
    if (!fresh) {
        replaced_layouts().push_back(it->second);
        it->second = layout;
    }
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
    if (existing && !std::atomic_ref(body->dirty).load(std::memory_order_acquire)) return existing;
    rebuild_lookup_lists(body);
    body_layout* layout = build_layout_of(body);
    publish_layout(body, layout);
    // release, before dirty is cleared: whoever reads dirty as clear finds this layout (current_layout)
    std::atomic_ref(body->layout).store(layout, std::memory_order_release);
    std::atomic_ref(body->dirty).store(int16_t{0}, std::memory_order_release);
    return layout;
}

}  // namespace

const body_layout* current_layout_refreshed(custom_worker* body) { return refresh_layout(body); }

void make_lookup_arrays(program* prog) {
    for_each_def(prog, [](worker_def* def) {
        if (!(def->type & TYPE_CUSTOM) || (def->type & TYPE_MASK) != 0 || !def->implementation.body) return;
        refresh_layout(def->implementation.body);
    });
}
