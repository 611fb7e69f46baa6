// The checks of karovel_check. Each walks the loaded bodies: entries and wires as the parser made them, with the
// places the loader noted.
#include "tools/program_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "tools/graph_export.h"
#include "values/company.h"
#include "values/company_ids.h"
#include "values/string.h"

namespace {

// ---- bodies ----

bool is_custom(const worker_def* def) {
    return (def->type & TYPE_CUSTOM) && (def->type & TYPE_MASK) == 0 && def->implementation.body;
}

// The wires of one body, found by the entry they leave and the entry they enter.
struct body_wires {
    const worker_def* def;
    const custom_worker* body;
    std::vector<std::vector<int32_t>> into;    // wire indices by the entry they enter
    std::vector<std::vector<int32_t>> out_of;  // wire indices by the entry they leave
};

body_wires wires_of(const worker_def* def) {
    body_wires w{def, def->implementation.body, {}, {}};
    size_t n = static_cast<size_t>(w.body->num_workers);
    w.into.resize(n);
    w.out_of.resize(n);
    for (int32_t i = 0; i < w.body->num_wires; ++i) {
        const wire& wr = w.body->wire_list[i];
        if (wr.from < 0 || wr.to < 0 || wr.from >= w.body->num_workers || wr.to >= w.body->num_workers) continue;
        w.into[static_cast<size_t>(wr.to)].push_back(i);
        w.out_of[static_cast<size_t>(wr.from)].push_back(i);
    }
    return w;
}

const worker_entry& entry_at(const body_wires& w, int32_t e) { return w.body->worker_list[e]; }

const worker_def* callee_of(const worker_entry& e) { return e.type == ENTRY_CALL ? e.value_index.callee : nullptr; }

bool calls_builtin(const worker_entry& e, const char* name) {
    const worker_def* callee = callee_of(e);
    return callee && !(callee->type & TYPE_CUSTOM) && std::strcmp(callee->name, name) == 0;
}

// The name of a method without its company ("Index" of "Index@List").
std::string_view base_name(const worker_def* def) {
    std::string_view name = def->name;
    size_t at = name.find('@');
    return at == std::string_view::npos ? name : name.substr(0, at);
}

// Where to point at an entry: where it was written as a value or call, else as an output target, else the worker.
source_place place_of_entry(const worker_def* def, int32_t e, entry_use first = entry_use::value) {
    entry_use second = first == entry_use::value ? entry_use::target : entry_use::value;
    source_place p = entry_place(def, e, first);
    if (p.line == 0) p = entry_place(def, e, second);
    if (p.line == 0) p = definition_place(def);
    return p;
}

std::string line_of(const source_place& p) { return p.line > 0 ? "line " + std::to_string(p.line) : "its body"; }

std::string output_word(int32_t n) { return n == 1 ? "1 output" : std::to_string(n) + " outputs"; }

// ---- names that nothing gives a value ----

bool worker_named(program* prog, std::string_view name) {
    bool found = false;
    for_each_def(prog, [&](worker_def* def) { found = found || name == def->name || name == base_name(def); });
    return found;
}

// A local that no wire enters: nothing ever gives it a value (a misspelt local, or a worker written without its
// brackets), so whatever reads it waits forever.
void check_locals_given_nothing(const body_wires& w, program* prog, std::vector<check_warning>& out) {
    for (int32_t e = 0; e < w.body->num_workers; ++e) {
        const worker_entry& entry = entry_at(w, e);
        if (entry.type != ENTRY_LOCAL || !w.into[static_cast<size_t>(e)].empty()) continue;
        std::string name = entry.name;
        std::string text =
            worker_named(prog, name)
                ? name + " is no value of " + w.def->name + ": a worker is called with brackets, " + name +
                      "[...]; as it is, what reads it waits forever"
                : name + " is neither a local given a value in " + w.def->name +
                      ", an input, a worker nor a global: what reads it waits forever";
        out.push_back({place_of_entry(w.def, e), text});
    }
}

// ---- blocks and values that wait for outputs an entry does not have ----

void check_missing_outputs(const body_wires& w, std::vector<check_warning>& out) {
    std::set<std::pair<int32_t, int32_t>> reported;
    for (int32_t i = 0; i < w.body->num_wires; ++i) {
        const wire& wr = w.body->wire_list[i];
        if (wr.from < 0 || wr.from >= w.body->num_workers) continue;
        const worker_entry& from = entry_at(w, wr.from);
        if (wr.output < from.num_outputs || !reported.emplace(wr.from, wr.output).second) continue;
        std::string name = from.name;
        std::string text =
            from.num_outputs == 0
                ? "a block attached to " + name + " never runs, nor anything that waits for " + name +
                      ": it has no outputs"
                : "a block or value waits for output " + std::to_string(wr.output) + " of " + name + ", which has " +
                      output_word(from.num_outputs) + ": it never runs";
        out.push_back({place_of_entry(w.def, wr.from), text});
    }
}

// ---- calls that do nothing ----

// The builtin families whose methods only compute a value from their inputs.
constexpr std::string_view PURE_FAMILIES[] = {"@String", "@Whole Number", "@Real Number", "@List", "@Dictionary"};
// Builtins outside those families with no effect but their outputs.
constexpr std::string_view PURE_BUILTINS[] = {"Random", "Build", "Append", "+", "-", "*", "/", ">", "<", "=",
                                              "If", "Type Of"};

bool pure_builtin(const worker_def* def) {
    std::string_view name = def->name;
    for (std::string_view pure : PURE_BUILTINS) {
        if (name == pure) return true;
    }
    for (std::string_view family : PURE_FAMILIES) {
        if (name.size() > family.size() && name.substr(name.size() - family.size()) == family) return true;
    }
    return false;
}

// ---- outputs written on every path ----

// A condition: output `output` of entry `entry` of the body fired. Packed to sort and compare as one number.
using condition = int64_t;
condition make_condition(int32_t entry, int32_t output) {
    return (static_cast<int64_t>(entry) << 20) | static_cast<int64_t>(output & 0xFFFFF);
}
int32_t condition_entry(condition c) { return static_cast<int32_t>(c >> 20); }
int32_t condition_output(condition c) { return static_cast<int32_t>(c & 0xFFFFF); }

// When something happens, as an "or" of "and"s of conditions (a monotone formula): no terms, never; an empty term,
// always. Kept without a term that holds another, which makes the form of each formula unique.
struct formula {
    std::vector<std::vector<condition>> terms;
    bool operator==(const formula&) const = default;
};

// Beyond this many terms a formula is taken as always: the check would rather miss a fault than invent one.
constexpr size_t MAX_TERMS = 64;
// Cases tried while proving that a formula always holds; beyond it, it is taken to hold.
constexpr int MAX_PROOF_STEPS = 4096;

formula always() { return formula{{{}}}; }
formula never() { return formula{}; }

void simplify(formula& f) {
    for (auto& t : f.terms) {
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end()), t.end());
    }
    std::sort(f.terms.begin(), f.terms.end(), [](const auto& a, const auto& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    f.terms.erase(std::unique(f.terms.begin(), f.terms.end()), f.terms.end());
    std::vector<std::vector<condition>> kept;
    for (const auto& t : f.terms) {
        bool held = std::any_of(kept.begin(), kept.end(), [&](const std::vector<condition>& k) {
            return std::includes(t.begin(), t.end(), k.begin(), k.end());
        });
        if (!held) kept.push_back(t);
    }
    f.terms = std::move(kept);
    if (f.terms.size() > MAX_TERMS) f = always();
}

formula either(formula a, const formula& b) {
    a.terms.insert(a.terms.end(), b.terms.begin(), b.terms.end());
    simplify(a);
    return a;
}

formula both(const formula& a, const formula& b) {
    if (a.terms.size() * b.terms.size() > MAX_TERMS * MAX_TERMS) return always();
    formula f;
    for (const auto& x : a.terms) {
        for (const auto& y : b.terms) {
            std::vector<condition> t = x;
            t.insert(t.end(), y.begin(), y.end());
            f.terms.push_back(std::move(t));
        }
    }
    simplify(f);
    return f;
}

// What is known of a custom worker's outputs, for the calls of it.
struct output_facts {
    std::vector<bool> always_written;  // by output number
    std::vector<int32_t> one_of;       // outputs of which at least one is written on every path (empty: none known)
    std::vector<bool> never_written;   // by output number: on no path at all, though the body has an entry for it
};

struct checker_state {
    program* prog;
    std::map<const worker_def*, output_facts> facts;
    std::set<const worker_def*> in_progress;
};

output_facts facts_of(checker_state& cs, const worker_def* def);

// The outputs of a call entry that fire on one branch only, and which of them make up all branches: If gives one
// of outputs 0 and 1, and so do Index, First and Next; a custom worker the outputs its body does not always write.
struct branching {
    std::vector<bool> conditional;  // by output number
    std::vector<int32_t> one_of;
};

bool output_used(const body_wires& w, int32_t e, int32_t k) {
    const std::vector<int32_t>& leaving = w.out_of[static_cast<size_t>(e)];
    return std::any_of(leaving.begin(), leaving.end(), [&](int32_t wi) { return w.body->wire_list[wi].output == k; });
}

branching branching_of(checker_state& cs, const body_wires& w, int32_t index) {
    const worker_entry& e = entry_at(w, index);
    branching b{std::vector<bool>(static_cast<size_t>(std::max(e.num_outputs, 0)), false), {}};
    const worker_def* callee = callee_of(e);
    if (!callee || e.num_outputs < 2) {
        if (callee && is_custom(callee) && e.num_outputs == 1 && !facts_of(cs, callee).always_written[0])
            b.conditional[0] = true;
        return b;
    }
    if (!is_custom(callee)) {
        std::string_view name = base_name(callee);
        // Index, First and Next give output 1 when there is no such element; a body that takes nothing from it
        // counts on output 0, which is then taken as given
        bool branches = name == "If" || ((name == "Index" || name == "First" || name == "Next") &&
                                         output_used(w, index, 1));
        if (branches) {
            b.conditional[0] = b.conditional[1] = true;
            b.one_of = {0, 1};
        }
        return b;
    }
    output_facts f = facts_of(cs, callee);
    for (size_t k = 0; k < b.conditional.size() && k < f.always_written.size(); ++k)
        b.conditional[k] = !f.always_written[k];
    b.one_of = f.one_of;
    return b;
}

// When output k of entry e fires, given when e runs.
formula fires(const branching& b, int32_t e, int32_t k, const formula& runs, int32_t num_outputs) {
    if (k < 0 || k >= num_outputs) return never();
    if (!b.conditional[static_cast<size_t>(k)]) return runs;
    return both(runs, formula{{{make_condition(e, k)}}});
}

// When each entry of the body runs, as a formula of the branches taken: an entry runs when each of its inputs
// (and its control input, when wired) gets a value from one of the wires that enter it.
std::vector<formula> when_entries_run(checker_state& cs, const body_wires& w, std::vector<branching>& branches) {
    size_t n = w.into.size();
    branches.clear();
    for (size_t e = 0; e < n; ++e) branches.push_back(branching_of(cs, w, static_cast<int32_t>(e)));
    std::vector<formula> runs(n, never());
    std::vector<int32_t> pending;
    std::vector<bool> queued(n, true);
    for (size_t e = n; e-- > 0;) pending.push_back(static_cast<int32_t>(e));
    size_t budget = n * 64 + 64;  // a body whose formulas keep growing is left as far as it got
    while (!pending.empty() && budget-- > 0) {
        int32_t e = pending.back();
        pending.pop_back();
        queued[static_cast<size_t>(e)] = false;
        const worker_entry& entry = entry_at(w, e);
        std::map<int32_t, formula> inputs;
        for (int32_t i = 0; i < entry.num_inputs; ++i) inputs[i] = never();
        for (int32_t wi : w.into[static_cast<size_t>(e)]) {
            const wire& wr = w.body->wire_list[wi];
            const worker_entry& from = entry_at(w, wr.from);
            formula value = fires(branches[static_cast<size_t>(wr.from)], wr.from, wr.output,
                                  runs[static_cast<size_t>(wr.from)], from.num_outputs);
            auto slot = inputs.find(wr.input);
            inputs[wr.input] = slot == inputs.end() ? value : either(slot->second, value);
        }
        formula f = always();
        for (const auto& [input, when] : inputs) f = both(f, when);
        if (f == runs[static_cast<size_t>(e)]) continue;
        runs[static_cast<size_t>(e)] = std::move(f);
        for (int32_t wi : w.out_of[static_cast<size_t>(e)]) {
            int32_t to = w.body->wire_list[wi].to;
            if (!queued[static_cast<size_t>(to)]) {
                queued[static_cast<size_t>(to)] = true;
                pending.push_back(to);
            }
        }
    }
    return runs;
}

// Whether f holds whichever branches are taken: a condition of no group may be false; of a group, exactly one
// member is taken as true in turn (taking more can only make a monotone formula hold more often).
bool holds_always(const formula& f, const std::map<int32_t, std::vector<int32_t>>& groups, int& steps) {
    if (--steps < 0) return true;
    if (f.terms.empty()) return false;
    if (f.terms.front().empty()) return true;
    for (const auto& t : f.terms) {
        for (condition c : t) {
            auto group = groups.find(condition_entry(c));
            if (group == groups.end()) continue;
            const std::vector<int32_t>& members = group->second;
            if (std::find(members.begin(), members.end(), condition_output(c)) == members.end()) continue;
            for (int32_t taken : members) {
                formula g;
                for (const auto& u : f.terms) {
                    std::vector<condition> kept;
                    bool dropped = false;
                    for (condition d : u) {
                        bool in_group = condition_entry(d) == condition_entry(c) &&
                                        std::find(members.begin(), members.end(), condition_output(d)) != members.end();
                        if (!in_group) kept.push_back(d);
                        else if (condition_output(d) != taken) dropped = true;
                    }
                    if (!dropped) g.terms.push_back(std::move(kept));
                }
                simplify(g);
                if (!holds_always(g, groups, steps)) return false;
            }
            return true;
        }
    }
    return false;  // only conditions that may all be false are left
}

std::map<int32_t, std::vector<int32_t>> groups_of(const std::vector<branching>& branches) {
    std::map<int32_t, std::vector<int32_t>> groups;
    for (size_t e = 0; e < branches.size(); ++e) {
        if (!branches[e].one_of.empty()) groups[static_cast<int32_t>(e)] = branches[e].one_of;
    }
    return groups;
}

// When output k of the worker is written: when one of its output entries for k runs.
formula when_output_written(const body_wires& w, const std::vector<formula>& runs, int32_t k) {
    formula f = never();
    for (int32_t e = 0; e < w.body->num_workers; ++e) {
        const worker_entry& entry = entry_at(w, e);
        if (entry.type == ENTRY_OUTPUT && entry.io_num == k) f = either(f, runs[static_cast<size_t>(e)]);
    }
    return f;
}

output_facts facts_of(checker_state& cs, const worker_def* def) {
    auto known = cs.facts.find(def);
    if (known != cs.facts.end()) return known->second;
    // a worker that calls itself: its own outputs are taken as written while its body is looked at
    output_facts optimistic{std::vector<bool>(def->num_outputs, true), {}, std::vector<bool>(def->num_outputs, false)};
    if (!is_custom(def) || !cs.in_progress.insert(def).second) return optimistic;
    body_wires w = wires_of(def);
    std::vector<branching> branches;
    std::vector<formula> runs = when_entries_run(cs, w, branches);
    std::map<int32_t, std::vector<int32_t>> groups = groups_of(branches);
    output_facts facts{std::vector<bool>(def->num_outputs, false), {}, std::vector<bool>(def->num_outputs, false)};
    formula any_conditional = never();
    std::vector<int32_t> conditional;
    for (int32_t k = 0; k < def->num_outputs; ++k) {
        formula written = when_output_written(w, runs, k);
        int steps = MAX_PROOF_STEPS;
        facts.always_written[static_cast<size_t>(k)] = holds_always(written, groups, steps);
        if (facts.always_written[static_cast<size_t>(k)]) continue;
        facts.never_written[static_cast<size_t>(k)] = written.terms.empty();
        if (written.terms.empty()) continue;
        conditional.push_back(k);
        any_conditional = either(any_conditional, written);
    }
    int steps = MAX_PROOF_STEPS;
    if (conditional.size() >= 2 && holds_always(any_conditional, groups, steps)) facts.one_of = conditional;
    cs.in_progress.erase(def);
    cs.facts[def] = facts;
    return facts;
}

// The first output entry of the body for output k, or -1.
int32_t first_output_entry(const body_wires& w, int32_t k) {
    for (int32_t e = 0; e < w.body->num_workers; ++e) {
        if (entry_at(w, e).type == ENTRY_OUTPUT && entry_at(w, e).io_num == k) return e;
    }
    return -1;
}

void check_outputs_written(checker_state& cs, const body_wires& w, std::vector<check_warning>& out) {
    output_facts facts = facts_of(cs, w.def);
    for (int32_t k = 0; k < w.def->num_outputs; ++k) {
        // a worker that, like If, writes one of several outputs on every path branches on purpose
        bool branch = std::find(facts.one_of.begin(), facts.one_of.end(), k) != facts.one_of.end();
        if (facts.always_written[static_cast<size_t>(k)] || branch) continue;
        int32_t first = first_output_entry(w, k);
        std::string name = w.def->name;
        if (first < 0) {
            out.push_back({definition_place(w.def), "output " + std::to_string(k) + " of " + name +
                                                        " is written nowhere in its body: its callers never get it"});
        } else if (facts.never_written[static_cast<size_t>(k)]) {
            out.push_back({place_of_entry(w.def, first, entry_use::target),
                           "output " + std::to_string(k) + " of " + name +
                               " waits for a value that never comes: its callers never get it"});
        } else {
            out.push_back({place_of_entry(w.def, first, entry_use::target),
                           "output " + std::to_string(k) + " of " + name +
                               " is not written on every path through its body: on some branch its callers never "
                               "get it"});
        }
    }
}

// ---- global stores ----

// The store that an Init Store call names with a constant String, or "" when its name is computed.
std::string store_named_by(const body_wires& w, int32_t e) {
    for (int32_t wi : w.into[static_cast<size_t>(e)]) {
        const wire& wr = w.body->wire_list[wi];
        if (wr.input != 0) continue;
        const worker_entry& from = entry_at(w, wr.from);
        const datum* value = from.type == ENTRY_CONSTANT ? from.value_index.constant : nullptr;
        if (value && value->company && value->company->type_id == STRING_ID) return std::string(string_text(value));
    }
    return "";
}

// The stores a worker initializes, itself or through the workers it calls, and those it needs initialized first:
// its uses list and what its callees need that it does not initialize itself.
struct store_facts {
    std::set<std::string> inits;
    std::set<std::string> needs;
};

struct store_state {
    std::map<const worker_def*, store_facts> facts;
    std::set<const worker_def*> in_progress;
    bool computed_name = false;  // some Init Store call names its store by a computed value
};

store_facts stores_of(store_state& ss, const worker_def* def) {
    auto known = ss.facts.find(def);
    if (known != ss.facts.end()) return known->second;
    store_facts f;
    if (!is_custom(def) || !ss.in_progress.insert(def).second) return f;
    body_wires w = wires_of(def);
    std::set<std::string> callee_needs;
    for (int32_t e = 0; e < w.body->num_workers; ++e) {
        const worker_entry& entry = entry_at(w, e);
        if (calls_builtin(entry, "Init Store")) {
            std::string name = store_named_by(w, e);
            if (name.empty()) ss.computed_name = true;
            else f.inits.insert(name);
        } else if (const worker_def* callee = callee_of(entry); callee && is_custom(callee)) {
            store_facts inner = stores_of(ss, callee);
            f.inits.insert(inner.inits.begin(), inner.inits.end());
            callee_needs.insert(inner.needs.begin(), inner.needs.end());
        }
    }
    for (int32_t u = 0; u < def->num_uses; ++u) f.needs.insert(def->uses[u]);
    for (const std::string& s : callee_needs) {
        if (!f.inits.count(s)) f.needs.insert(s);
    }
    ss.in_progress.erase(def);
    ss.facts[def] = f;
    return f;
}

// The entries that run only after e: those its outputs reach along wires. A call's outputs come when its whole
// body is done, so what it initializes is there before them.
std::vector<bool> reached_from(const body_wires& w, int32_t e) {
    std::vector<bool> seen(w.into.size(), false);
    std::vector<int32_t> todo{e};
    while (!todo.empty()) {
        int32_t at = todo.back();
        todo.pop_back();
        for (int32_t wi : w.out_of[static_cast<size_t>(at)]) {
            int32_t to = w.body->wire_list[wi].to;
            if (!seen[static_cast<size_t>(to)]) {
                seen[static_cast<size_t>(to)] = true;
                todo.push_back(to);
            }
        }
    }
    return seen;
}

void check_stores_ordered(store_state& ss, const body_wires& w, std::vector<check_warning>& out) {
    struct store_use {
        int32_t entry;
        std::string store;
    };
    std::vector<store_use> inits;
    std::vector<store_use> uses;
    for (int32_t e = 0; e < w.body->num_workers; ++e) {
        const worker_entry& entry = entry_at(w, e);
        const worker_def* callee = callee_of(entry);
        if (!callee) continue;
        if (calls_builtin(entry, "Init Store")) {
            std::string name = store_named_by(w, e);
            if (!name.empty()) inits.push_back({e, name});
            continue;
        }
        if (!is_custom(callee)) continue;
        store_facts f = stores_of(ss, callee);
        for (const std::string& s : f.inits) inits.push_back({e, s});
        for (const std::string& s : f.needs) uses.push_back({e, s});
    }
    std::map<int32_t, std::vector<bool>> reach;
    auto reaches = [&](int32_t from, int32_t to) {
        auto found = reach.find(from);
        if (found == reach.end()) found = reach.emplace(from, reached_from(w, from)).first;
        return found->second[static_cast<size_t>(to)];
    };
    std::set<std::pair<int32_t, std::string>> reported;
    for (const store_use& use : uses) {
        for (const store_use& init : inits) {
            if (init.store != use.store || init.entry == use.entry) continue;
            if (reaches(init.entry, use.entry) || reaches(use.entry, init.entry)) continue;
            if (!reported.emplace(use.entry, use.store).second) continue;
            const worker_entry& user = entry_at(w, use.entry);
            const worker_entry& initializer = entry_at(w, init.entry);
            out.push_back({place_of_entry(w.def, use.entry),
                           std::string(user.name) + " uses the global store " + use.store + ", which " +
                               initializer.name + " (" + line_of(place_of_entry(w.def, init.entry)) +
                               ") initializes side by side with nothing ordering the two: " + user.name +
                               " may start before the store exists"});
        }
    }
}

void check_stores_initialized(store_state& ss, const std::vector<const worker_def*>& defs,
                              std::vector<check_warning>& out) {
    std::set<std::string> initialized;
    for (const worker_def* def : defs) {
        store_facts f = stores_of(ss, def);
        initialized.insert(f.inits.begin(), f.inits.end());
    }
    if (ss.computed_name) return;  // a store named at run time may be any of them
    for (const worker_def* def : defs) {
        for (int32_t u = 0; u < def->num_uses; ++u) {
            if (initialized.count(def->uses[u])) continue;
            out.push_back({definition_place(def), std::string(def->name) + " uses the global store " + def->uses[u] +
                                                      ", which no Init Store of the program initializes: its calls "
                                                      "never start"});
        }
    }
}

void check_calls_that_do_nothing(const body_wires& w, program* prog, std::vector<check_warning>& out) {
    for (int32_t e = 0; e < w.body->num_workers; ++e) {
        const worker_entry& entry = entry_at(w, e);
        const worker_def* callee = callee_of(entry);
        if (!callee || !w.out_of[static_cast<size_t>(e)].empty() || !has_no_effect(callee, prog)) continue;
        std::string name = entry.name;
        out.push_back({place_of_entry(w.def, e), "the outputs of " + name + " go nowhere and " + name +
                                                     " has no effect: this call does nothing"});
    }
}

bool earlier(const check_warning& a, const check_warning& b) {
    std::string_view fa = a.place.file ? a.place.file : "";
    std::string_view fb = b.place.file ? b.place.file : "";
    return std::tie(fa, a.place.line, a.place.column) < std::tie(fb, b.place.line, b.place.column);
}

}  // namespace

bool has_no_effect(const worker_def* def, program* prog) {
    if (def->type & TYPE_CUSTOM) return false;
    if ((def->type & TYPE_MASK) != TYPE_MAGIC) return pure_builtin(def);
    // a magic method runs the method of its name of input 0's company: every one of them must be pure
    std::string_view name = def->name;
    bool pure = true;
    for_each_def(prog, [&](worker_def* other) {
        std::string_view other_name = other->name;
        if (other_name.size() > name.size() && other_name.substr(0, name.size()) == name &&
            other_name[name.size()] == '@') {
            pure = pure && !(other->type & TYPE_CUSTOM) && pure_builtin(other);
        }
    });
    return pure;
}

std::vector<check_warning> check_program(program* prog) {
    std::vector<check_warning> out;
    std::vector<const worker_def*> defs = custom_workers_of(prog);
    checker_state cs{prog, {}, {}};
    store_state ss;
    for (const worker_def* def : defs) {
        body_wires w = wires_of(def);
        check_locals_given_nothing(w, prog, out);
        check_missing_outputs(w, out);
        check_outputs_written(cs, w, out);
        check_stores_ordered(ss, w, out);
        check_calls_that_do_nothing(w, prog, out);
    }
    check_stores_initialized(ss, defs, out);
    std::stable_sort(out.begin(), out.end(), earlier);
    return out;
}

std::string warning_line(const check_warning& warning) {
    const source_place& p = warning.place;
    std::string line = p.file ? p.file : "?";
    line += ":" + std::to_string(p.line > 0 ? p.line : 1) + ":" + std::to_string(p.line > 0 ? p.column : 1);
    return line + ": warning: " + warning.text;
}
