// The wire trace: recording, the trace-event JSON file and the summary. Built only into karovel_trace.
#if defined(KAROVEL_TRACE) && KAROVEL_TRACE

#include "engine/trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "engine/instance.h"
#include "engine/scheduler.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "values/company_ids.h"
#include "values/string.h"

namespace {

// Runs recorded one by one; beyond this many the trace keeps counting but records no more runs and wires, so that
// a long run does not fill the memory. The summary says so.
constexpr uint64_t MAX_RECORDED_RUNS = 2'000'000;
constexpr size_t VALUE_TEXT_LIMIT = 40;
constexpr size_t MAX_WAITING_LINES = 50;
constexpr size_t CHAIN_NAMES_SHOWN = 8;

using clock_type = std::chrono::steady_clock;

struct slice_info {
    std::string name;    // the entry's text
    std::string kind;    // "call", "constant", ...
    std::string worker;  // the worker whose body holds the entry
    uint64_t instance;
    int32_t entry;
    int32_t tid;
    double start_us;
    double end_us = -1;  // -1 while it runs
};

struct flow_info {
    uint64_t id;
    uint64_t from_slice;  // 0: delivered outside any run (a listener's thread)
    int32_t from_entry;
    int32_t output;
    int32_t input;
    std::string value;
};

struct instance_info {
    uint64_t serial;
    std::string worker;
    double start_us;
    uint64_t caller_slice;  // the run of the call that made it; 0 at top level (or when the trace was cut)
};

// A call of a custom worker: the run that made its instance, and the last output entry that ran in that instance.
// A chain of waiting goes from the call's run into the instance's input entries, and from its last output run
// to what the call's outputs reach in the caller.
struct call_link {
    uint64_t call_slice = 0;
    uint64_t child = 0;          // the serial of the instance the call made last (a retry makes a new one)
    uint64_t output_slice = 0;   // in that instance
};

struct worker_stats {
    uint64_t calls = 0;
    double total_us = 0;
};

struct store_counts {
    uint64_t commits = 0;
    uint64_t retries = 0;
};

struct simple_event {
    char ph;  // 's' flow start, 'f' flow end, 'i' instant, 'b' / 'e' instance span
    std::string name;
    std::string cat;
    double ts;
    int32_t tid;
    uint64_t id;
    std::string args;  // a JSON object's members, without braces
};

struct trace_state {
    std::mutex mutex;
    clock_type::time_point start = clock_type::now();
    std::vector<slice_info> slices{slice_info{}};  // slice 0 is no slice
    std::vector<simple_event> events;
    std::vector<std::pair<uint64_t, uint64_t>> chain_edges;  // producer slice -> consumer slice
    std::unordered_map<const instance*, instance_info> live;
    std::map<std::pair<uint64_t, int32_t>, std::vector<flow_info>> pending_flows;  // (instance, entry) -> flows
    std::map<std::pair<uint64_t, int32_t>, std::string> pending_calls;             // calls that go on
    std::map<std::pair<uint64_t, int32_t>, call_link> call_links;                  // (instance, entry) -> its child
    std::unordered_map<uint64_t, std::pair<uint64_t, int32_t>> made_by;           // child -> (instance, entry)
    std::map<std::string, worker_stats> calls;
    std::map<std::string, store_counts> workers_tx;
    std::map<std::string, store_counts> stores_tx;
    std::vector<std::string> waiting_lines;
    std::vector<std::string> stuck_lines;
    size_t waiting_dropped = 0;
    uint64_t runs = 0;
    uint64_t flows = 0;
    uint64_t input_flows = 0;  // arrows from a call into its instance's input entries, an id space of their own
    uint64_t instances = 0;
    bool cut = false;
    bool stuck = false;
    int32_t threads = 0;
};

trace_state& state() {
    static auto* s = new trace_state;  // never destroyed: threads may still finish a call as the process ends
    return *s;
}

thread_local int32_t my_tid = -1;
thread_local uint64_t my_slice = 0;
thread_local uint64_t producer_instance = 0;
thread_local int32_t producer_entry = -1;
// the deliveries this thread is inside of, innermost last: an instance's end may deliver its outputs while the
// thread delivers another entry's
struct producer {
    uint64_t instance;
    int32_t entry;
};
thread_local std::vector<producer> outer_producers;

double now_us(const trace_state& s) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - s.start).count();
}

// Mutex held.
int32_t tid_of_this_thread(trace_state& s) {
    if (my_tid < 0) my_tid = ++s.threads;
    return my_tid;
}

std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // bytes beyond ASCII are written as the code points of the same numbers, so the file is always UTF-8
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string cut_text(std::string_view text) {
    if (text.size() <= VALUE_TEXT_LIMIT) return std::string(text);
    return std::string(text.substr(0, VALUE_TEXT_LIMIT)) + "...";
}

// A value as a trace shows it. Borrowed.
std::string value_text(const datum* value) {
    if (!value) return "(none)";
    const company* comp = value->company;
    uint16_t id = comp ? comp->type_id : 0;
    if (id == WHOLE_NUMBER_ID && value->union_type == UNION_INTEGERS) return std::to_string(value->c.integers.num_a);
    if (id == REAL_NUMBER_ID && value->union_type == UNION_REAL) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value->c.real);
        return text;
    }
    if (id == YES_NO_ID && value->union_type == UNION_INTEGERS) return value->c.integers.num_a ? "Yes" : "No";
    if (id == STRING_ID) return "\"" + cut_text(string_text(value)) + "\"";
    return comp ? std::string("a ") + comp->name : "a value";
}

std::string entry_kind(int32_t type) {
    switch (type) {
        case ENTRY_CONSTANT: return "constant";
        case ENTRY_LOCAL: return "local";
        case ENTRY_CALL: return "call";
        case ENTRY_INPUT: return "input";
        case ENTRY_OUTPUT: return "output";
        case ENTRY_SET_ROOM: return "set room";
        case ENTRY_GET_ROOM: return "get room";
        case ENTRY_SET_GLOBAL: return "set global";
        case ENTRY_GET_GLOBAL: return "get global";
        default: return "entry";
    }
}

bool is_builtin_call(const worker_entry& e) {
    return e.type == ENTRY_CALL && e.value_index.callee && !(e.value_index.callee->type & TYPE_CUSTOM);
}

std::string entry_label(const worker_entry& e) { return entry_kind(e.type) + " " + e.name; }

void write_event(std::FILE* f, const simple_event& e, bool& first) {
    std::fprintf(f, "%s\n{\"name\":%s,\"cat\":%s,\"ph\":\"%c\",\"ts\":%.3f,\"pid\":1,\"tid\":%d", first ? "" : ",",
                 json_text(e.name).c_str(), json_text(e.cat).c_str(), e.ph, e.ts, e.tid);
    first = false;
    if (e.ph == 's' || e.ph == 'f' || e.ph == 'b' || e.ph == 'e') std::fprintf(f, ",\"id\":%llu", (unsigned long long)e.id);
    if (e.ph == 'f') std::fputs(",\"bp\":\"e\"", f);
    if (e.ph == 'i') std::fputs(",\"s\":\"t\"", f);
    std::fprintf(f, ",\"args\":{%s}}", e.args.c_str());
}

void write_slice(std::FILE* f, const slice_info& s, double end_of_trace, bool& first) {
    double end = s.end_us < 0 ? end_of_trace : s.end_us;
    std::fprintf(f,
                 "%s\n{\"name\":%s,\"cat\":%s,\"ph\":\"X\",\"ts\":%.3f,\"dur\":%.3f,\"pid\":1,\"tid\":%d,"
                 "\"args\":{\"worker\":%s,\"instance\":%llu,\"entry\":%d}}",
                 first ? "" : ",", json_text(s.name).c_str(), json_text(s.kind).c_str(), s.start_us,
                 std::max(end - s.start_us, 0.0), s.tid, json_text(s.worker).c_str(),
                 (unsigned long long)s.instance, s.entry);
    first = false;
}

// The chain of runs, each started by a value of the one before, with the most steps. Mutex held.
std::vector<uint64_t> longest_chain(const trace_state& s) {
    size_t n = s.slices.size();
    std::vector<uint32_t> steps(n, 1);
    std::vector<uint64_t> before(n, 0);
    std::vector<std::pair<uint64_t, uint64_t>> edges = s.chain_edges;
    // a producer's run always begins before its consumer's: slices in number order are in dependency order
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [from, to] : edges) {
        if (from == 0 || from >= n || to >= n || from >= to) continue;
        if (steps[from] + 1 > steps[to]) {
            steps[to] = steps[from] + 1;
            before[to] = from;
        }
    }
    uint64_t last = 0;
    for (uint64_t k = 1; k < n; ++k) {
        if (last == 0 || steps[k] > steps[last]) last = k;
    }
    std::vector<uint64_t> chain;
    for (uint64_t k = last; k != 0; k = before[k]) chain.push_back(k);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::string chain_line(const trace_state& s) {
    std::vector<uint64_t> chain = longest_chain(s);
    if (chain.empty()) return "longest chain of waiting: none\n";
    const slice_info& first = s.slices[chain.front()];
    const slice_info& last = s.slices[chain.back()];
    double span = (last.end_us < 0 ? last.start_us : last.end_us) - first.start_us;
    char head[128];
    std::snprintf(head, sizeof head, "longest chain of waiting: %zu steps, %.3f ms: ", chain.size(), span / 1000.0);
    std::string line = head;
    for (size_t i = 0; i < chain.size(); ++i) {
        bool shown = i < CHAIN_NAMES_SHOWN - 2 || i + 2 >= chain.size();
        if (!shown) {
            if (i == CHAIN_NAMES_SHOWN - 2) line += " -> ...";
            continue;
        }
        const slice_info& step = s.slices[chain[i]];
        if (i > 0) line += " -> ";
        line += step.worker + ":" + step.name;
    }
    return line + "\n";
}

// Notes the call that made inst and returns its run. The call runs on this thread when it makes the instance; a
// retry is made elsewhere, by the ending attempt, and keeps the call of the first. Mutex held.
uint64_t link_to_caller(trace_state& s, const instance* inst, uint64_t serial) {
    auto parent = inst->parent ? s.live.find(inst->parent) : s.live.end();
    if (parent == s.live.end()) return 0;
    std::pair<uint64_t, int32_t> call{parent->second.serial, inst->worker_num};
    call_link& link = s.call_links[call];
    bool in_the_call = my_slice != 0 && my_slice < s.slices.size() &&
                       s.slices[my_slice].instance == call.first && s.slices[my_slice].entry == call.second;
    if (in_the_call) link.call_slice = my_slice;
    link.child = serial;
    link.output_slice = 0;
    s.made_by[serial] = call;
    return link.call_slice;
}

// Input flow ids lie above every id of a value along a wire.
constexpr uint64_t INPUT_FLOW_IDS = uint64_t{1} << 40;

// A flow arrow from the call's run, at the moment it made the instance, to the run of the input entry that hands
// the call's input on inside the instance. value is borrowed. Mutex held.
void add_input_flow(trace_state& s, const instance_info& made, int32_t call_entry, int32_t entry, int32_t io_num,
                    const datum* value, uint64_t slice) {
    const slice_info& call = s.slices[made.caller_slice];
    const slice_info& input = s.slices[slice];
    uint64_t id = INPUT_FLOW_IDS + ++s.input_flows;
    // the arrow leaves the call's run: a retry is made after that run ended, and its arrow starts where the run did
    bool within = made.start_us >= call.start_us && (call.end_us < 0 || made.start_us <= call.end_us);
    s.events.push_back(simple_event{'s', "value", "wire", within ? made.start_us : call.start_us, call.tid, id,
                                    "\"value\":" + json_text(value_text(value)) + ",\"from\":" +
                                        std::to_string(call_entry) + ",\"to\":" + std::to_string(entry) +
                                        ",\"input\":" + std::to_string(io_num) + ",\"into\":" + json_text(input.worker)});
    s.events.push_back(simple_event{'f', "value", "wire", input.start_us, input.tid, id, ""});
}

// Notes a run of an output entry for the call that made its instance. Mutex held.
void note_output_run(trace_state& s, uint64_t serial, uint64_t slice) {
    auto call = s.made_by.find(serial);
    if (call == s.made_by.end()) return;
    call_link& link = s.call_links[call->second];
    if (link.child == serial) link.output_slice = slice;
}

// The run that a value delivered now comes from: the thread's own run, or, for the outputs of a call of a custom
// worker that its ending instance hands back, the last output entry that ran in that instance. Mutex held.
uint64_t delivering_slice(const trace_state& s) {
    auto call = s.call_links.find({producer_instance, producer_entry});
    if (call != s.call_links.end() && call->second.output_slice != 0) return call->second.output_slice;
    return my_slice;
}

}  // namespace

void trace_begin() {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    s.start = clock_type::now();
}

void trace_instance_made(instance* inst) {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    uint64_t serial = ++s.instances;
    double ts = now_us(s);
    s.live[inst] = instance_info{serial, inst->def->name, ts, link_to_caller(s, inst, serial)};
    if (s.cut) return;
    s.events.push_back(simple_event{'b', inst->def->name, "instance", ts, tid_of_this_thread(s), serial,
                                    "\"worker\":" + json_text(inst->def->name)});
}

void trace_instance_ended(instance* inst, bool retried) {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    auto found = s.live.find(inst);
    if (found == s.live.end()) return;
    instance_info info = found->second;
    s.live.erase(found);
    s.made_by.erase(info.serial);
    // its calls deliver nothing more
    s.call_links.erase(s.call_links.lower_bound({info.serial, INT32_MIN}),
                       s.call_links.upper_bound({info.serial, INT32_MAX}));
    double ts = now_us(s);
    if (!retried) {
        worker_stats& stats = s.calls[info.worker];
        stats.calls++;
        stats.total_us += ts - info.start_us;
    }
    if (!s.cut) {
        s.events.push_back(simple_event{'e', info.worker, "instance", ts, tid_of_this_thread(s), info.serial,
                                        retried ? "\"ended\":\"retried\"" : ""});
    }
}

trace_run_scope::trace_run_scope(instance* inst, int32_t worker) : worker_num(worker) {
    trace_state& s = state();
    const worker_entry& e = inst->def->implementation.body->worker_list[worker];
    std::lock_guard guard(s.mutex);
    auto found = s.live.find(inst);
    instance_serial = found == s.live.end() ? 0 : found->second.serial;
    start_us = now_us(s);
    s.runs++;
    slice = 0;
    if (!s.cut && s.runs > MAX_RECORDED_RUNS) s.cut = true;
    auto flows = s.pending_flows.find({instance_serial, worker});
    std::vector<flow_info> arrived;
    if (flows != s.pending_flows.end()) {
        arrived = std::move(flows->second);
        s.pending_flows.erase(flows);
    }
    if (is_builtin_call(e)) {
        // builtins are counted by their runs; custom workers by their instances, which last as long as the call
        worker_stats& stats = s.calls[e.name];
        stats.calls++;
    }
    if (s.cut) return;
    int32_t tid = tid_of_this_thread(s);
    slice = s.slices.size();
    s.slices.push_back(slice_info{e.name, entry_kind(e.type), inst->def->name, instance_serial, worker, tid,
                                  start_us});
    for (const flow_info& f : arrived) {
        s.events.push_back(simple_event{'f', "value", "wire", start_us, tid, f.id, ""});
        if (f.from_slice != 0) s.chain_edges.emplace_back(f.from_slice, slice);
    }
    // an input entry gives the value its instance's call was given; the entry holds it until this run takes it
    if (e.type == ENTRY_INPUT && found != s.live.end() && found->second.caller_slice != 0) {
        s.chain_edges.emplace_back(found->second.caller_slice, slice);
        add_input_flow(s, found->second, inst->worker_num, worker, e.io_num, *call_state_value(inst, worker), slice);
    }
    if (e.type == ENTRY_OUTPUT) note_output_run(s, instance_serial, slice);
    my_slice = slice;
}

trace_run_scope::~trace_run_scope() {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    double end = now_us(s);
    if (slice != 0 && slice < s.slices.size()) {
        slice_info& info = s.slices[slice];
        info.end_us = end;
        // a builtin's time is its run's
        auto stats = s.calls.find(info.name);
        if (info.kind == "call" && stats != s.calls.end() && !goes_on) stats->second.total_us += end - start_us;
    }
    if (goes_on && instance_serial != 0) {
        s.pending_calls[{instance_serial, worker_num}] = slice < s.slices.size() && slice != 0
                                                              ? s.slices[slice].name
                                                              : std::string("a call");
    }
    my_slice = 0;
}

void trace_delivering(instance* inst, int32_t worker_num) {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    outer_producers.push_back(producer{producer_instance, producer_entry});
    auto found = s.live.find(inst);
    producer_instance = found == s.live.end() ? 0 : found->second.serial;
    producer_entry = worker_num;
}

void trace_delivered(int32_t to, int32_t input, const datum* value) {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    if (producer_instance == 0) return;
    uint64_t id = ++s.flows;
    if (s.cut) return;
    std::string text = value_text(value);
    s.pending_flows[{producer_instance, to}].push_back(
        flow_info{id, delivering_slice(s), producer_entry, 0, input, text});
    s.events.push_back(simple_event{'s', "value", "wire", now_us(s), tid_of_this_thread(s), id,
                                    "\"value\":" + json_text(text) + ",\"from\":" + std::to_string(producer_entry) +
                                        ",\"to\":" + std::to_string(to) + ",\"input\":" + std::to_string(input)});
}

void trace_delivery_done() {
    producer outer = outer_producers.empty() ? producer{0, -1} : outer_producers.back();
    if (!outer_producers.empty()) outer_producers.pop_back();
    producer_instance = outer.instance;
    producer_entry = outer.entry;
}

void trace_call_finished(instance* inst, int32_t worker_num) {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    auto found = s.live.find(inst);
    if (found != s.live.end()) s.pending_calls.erase({found->second.serial, worker_num});
}

void trace_transaction(instance* inst, bool committed) {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    const worker_def* def = inst->def;
    // a worker that only reads drops its view: nothing of it commits or retries
    if (!(def->flags & FLAG_WRITES_GLOBAL)) return;
    store_counts& worker = s.workers_tx[def->name];
    (committed ? worker.commits : worker.retries)++;
    std::string stores;
    for (int32_t i = 0; i < def->num_uses; ++i) {
        store_counts& store = s.stores_tx[def->uses[i]];
        (committed ? store.commits : store.retries)++;
        if (i > 0) stores += ",";
        stores += json_text(def->uses[i]);
    }
    if (s.cut) return;
    s.events.push_back(simple_event{'i', committed ? "commit" : "retry", "transaction", now_us(s),
                                    tid_of_this_thread(s), 0,
                                    "\"worker\":" + json_text(def->name) + ",\"stores\":[" + stores + "]"});
}

void trace_waiting_entries(instance* inst, const std::vector<waiting_entry>& waiting) {
    if (waiting.empty()) return;
    trace_state& s = state();
    const custom_worker* body = inst->def->implementation.body;
    std::lock_guard guard(s.mutex);
    auto found = s.live.find(inst);
    uint64_t serial = found == s.live.end() ? 0 : found->second.serial;
    for (const waiting_entry& w : waiting) {
        if (s.waiting_lines.size() >= MAX_WAITING_LINES) {
            s.waiting_dropped++;
            continue;
        }
        std::string line = "  " + std::string(inst->def->name) + " #" + std::to_string(serial) + ": " +
                           entry_label(body->worker_list[w.entry]) + " lacks ";
        for (size_t i = 0; i < w.lacks.size(); ++i) line += (i > 0 ? ", " : "") + w.lacks[i];
        s.waiting_lines.push_back(line + "\n");
    }
}

std::vector<instance*> trace_live_instances() {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    std::vector<std::pair<uint64_t, instance*>> by_serial;
    for (const auto& [inst, info] : s.live) by_serial.emplace_back(info.serial, const_cast<instance*>(inst));
    std::sort(by_serial.begin(), by_serial.end());
    std::vector<instance*> found;
    for (const auto& [serial, inst] : by_serial) found.push_back(inst);
    return found;
}

void trace_engine_stuck() {
    for (instance* inst : trace_live_instances()) trace_report_waiting_of(inst);
    {
        trace_state& s = state();
        std::lock_guard guard(s.mutex);
        s.stuck = true;
        std::map<uint64_t, std::string> workers;
        for (const auto& [inst, info] : s.live) workers[info.serial] = info.worker;
        for (const auto& [key, callee] : s.pending_calls) {
            auto worker = workers.find(key.first);
            if (worker == workers.end()) continue;
            s.stuck_lines.push_back("  " + worker->second + " #" + std::to_string(key.first) + ": call " + callee +
                                    " started and never finished\n");
        }
        s.events.push_back(simple_event{'i', "no more progress", "engine", now_us(s), tid_of_this_thread(s), 0, ""});
    }
    stop_running();
}

bool trace_write(const std::string& path) {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "karovel_trace: %s: cannot be created: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    double end = now_us(s);
    std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[", f);
    bool first = true;
    simple_event process{'M', "process_name", "", 0, 0, 0, "\"name\":\"karovel_trace\""};
    std::fprintf(f, "\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{%s}}",
                 process.args.c_str());
    first = false;
    for (int32_t t = 1; t <= s.threads; ++t) {
        std::fprintf(f, ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":%d,\"args\":{\"name\":\"thread %d\"}}",
                     t, t);
    }
    for (size_t k = 1; k < s.slices.size(); ++k) write_slice(f, s.slices[k], end, first);
    for (const simple_event& e : s.events) write_event(f, e, first);
    std::fputs("\n]}\n", f);
    bool ok = std::ferror(f) == 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "karovel_trace: %s: cannot be written\n", path.c_str());
    return ok;
}

bool trace_made_no_progress() {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    return s.stuck;
}

std::string trace_summary() {
    trace_state& s = state();
    std::lock_guard guard(s.mutex);
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "trace: %llu runs, %llu values along wires, %llu instances\n",
                  (unsigned long long)s.runs, (unsigned long long)s.flows, (unsigned long long)s.instances);
    out += line;
    if (s.cut) {
        std::snprintf(line, sizeof line, "trace: only the first %llu runs are in the trace file\n",
                      (unsigned long long)MAX_RECORDED_RUNS);
        out += line;
    }
    out += "calls per worker:\n";
    std::snprintf(line, sizeof line, "  %-32s %10s %14s\n", "Worker", "Calls", "Total ms");
    out += line;
    for (const auto& [name, stats] : s.calls) {
        std::snprintf(line, sizeof line, "  %-32s %10llu %14.3f\n", name.c_str(), (unsigned long long)stats.calls,
                      stats.total_us / 1000.0);
        out += line;
    }
    if (!s.workers_tx.empty()) {
        out += "transactions:\n";
        for (const auto& [name, counts] : s.workers_tx) {
            std::snprintf(line, sizeof line, "  worker %s: %llu commits, %llu retries\n", name.c_str(),
                          (unsigned long long)counts.commits, (unsigned long long)counts.retries);
            out += line;
        }
        for (const auto& [name, counts] : s.stores_tx) {
            std::snprintf(line, sizeof line, "  store %s: %llu commits, %llu retries\n", name.c_str(),
                          (unsigned long long)counts.commits, (unsigned long long)counts.retries);
            out += line;
        }
    }
    out += chain_line(s);
    if (s.stuck) {
        out += "no more progress: nothing was ready or running and nothing could bring more, but work still "
               "waited:\n";
        for (const std::string& l : s.stuck_lines) out += l;
    }
    if (!s.waiting_lines.empty()) {
        out += "entries that waited and never ran:\n";
        for (const std::string& l : s.waiting_lines) out += l;
        if (s.waiting_dropped > 0) out += "  ... and " + std::to_string(s.waiting_dropped) + " more\n";
    }
    return out;
}

#endif
