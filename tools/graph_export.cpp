// Writing bodies as Graphviz graphs.
#include "tools/graph_export.h"

#include <map>
#include <set>
#include <utility>

#include "model/program.h"
#include "model/worker_def.h"

namespace {

// An entry's text is cut to this many bytes in a label; a long string constant would make the node huge.
constexpr size_t LABEL_TEXT_LIMIT = 40;
// Nesting of blocks followed while placing an entry; deeper is a cycle of control wires (only a hand-built body
// can have one), drawn flat.
constexpr int MAX_CLUSTER_DEPTH = 64;

// Text for a field of a record-shaped node: the characters that structure a record label, and the quote that
// ends the label, are escaped.
std::string record_text(std::string_view text) {
    std::string out;
    size_t shown = std::min(text.size(), LABEL_TEXT_LIMIT);
    for (size_t i = 0; i < shown; ++i) {
        char c = text[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r' || c == '\t') {
            out += ' ';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            if (c == '{' || c == '}' || c == '|' || c == '<' || c == '>' || c == '"' || c == '\\' || c == ' ') {
                out += '\\';
            }
            out += c;
        }
    }
    if (text.size() > shown) out += "...";
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out + "\"";
}

std::string node_id(size_t worker, int32_t entry) {
    return "w" + std::to_string(worker) + "_e" + std::to_string(entry);
}

std::string ports_row(char side, int32_t count) {
    std::string row = "{";
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) row += "|";
        row += "<" + std::string(1, side) + std::to_string(i) + ">" + std::to_string(i);
    }
    return row + "}";
}

std::string node_line(size_t worker, int32_t k, const worker_entry& e) {
    std::string label = "{";
    if (e.num_inputs > 0) label += ports_row('i', e.num_inputs) + "|";
    label += record_text(entry_kind_text(e.type, e.io_num)) + "\\n" + record_text(e.name);
    if (e.num_outputs > 0) label += "|" + ports_row('o', e.num_outputs);
    label += "}";
    return "    " + node_id(worker, k) + " [label=\"" + label + "\"];\n";
}

std::string edge_line(size_t worker, const custom_worker* body, const wire& w) {
    std::string line = "    " + node_id(worker, w.from);
    if (w.output >= 0 && w.output < body->worker_list[w.from].num_outputs) line += ":o" + std::to_string(w.output);
    line += " -> " + node_id(worker, w.to);
    if (w.input < 0) return line + " [style=dashed];\n";
    if (w.input < body->worker_list[w.to].num_inputs) line += ":i" + std::to_string(w.input);
    return line + ";\n";
}

// A block: the entry whose output the block waits for, and that output.
using block_key = std::pair<int32_t, int32_t>;

struct block_tree {
    std::map<int32_t, block_key> block_of;                // entry -> the block it waits in
    std::map<block_key, std::vector<int32_t>> members;    // block -> its entries, in entry order
    std::map<block_key, std::vector<block_key>> inner;    // block -> the blocks that open inside it
    std::vector<block_key> outermost;
    std::vector<int32_t> outside;                          // entries in no block
};

bool valid_wire(const custom_worker* body, const wire& w) {
    return w.from >= 0 && w.from < body->num_workers && w.to >= 0 && w.to < body->num_workers;
}

// The blocks of a body, found from its control wires: an entry with a control wire waits in the block of the
// wire's output. A block opens inside the block its own entry waits in.
block_tree find_blocks(const custom_worker* body) {
    block_tree tree;
    for (int32_t i = 0; i < body->num_wires; ++i) {
        const wire& w = body->wire_list[i];
        if (w.input == -1 && valid_wire(body, w) && !tree.block_of.count(w.to)) {
            tree.block_of[w.to] = {w.from, w.output};
        }
    }
    std::set<block_key> blocks;
    for (const auto& [entry, key] : tree.block_of) blocks.insert(key);
    // a block whose own entry waits in it (only a hand-built body has one) is drawn at the top
    auto enclosing = [&](const block_key& key) -> const block_key* {
        auto found = tree.block_of.find(key.first);
        if (found == tree.block_of.end() || found->second == key) return nullptr;
        return &found->second;
    };
    for (const block_key& key : blocks) {
        const block_key* outer = enclosing(key);
        if (outer) {
            tree.inner[*outer].push_back(key);
        } else {
            tree.outermost.push_back(key);
        }
    }
    for (int32_t k = 0; k < body->num_workers; ++k) {
        auto found = tree.block_of.find(k);
        if (found == tree.block_of.end()) {
            tree.outside.push_back(k);
        } else {
            tree.members[found->second].push_back(k);
        }
    }
    return tree;
}

void write_block(std::string& out, size_t worker, const custom_worker* body, const block_tree& tree,
                 const block_key& key, int depth) {
    std::string indent(static_cast<size_t>(2 + depth * 2), ' ');
    out += indent + "subgraph cluster_" + node_id(worker, key.first) + "_o" + std::to_string(key.second) + " {\n";
    out += indent + "  label=" + quoted("block on output " + std::to_string(key.second) + " of " +
                                        body->worker_list[key.first].name) +
           "; style=rounded;\n";
    auto members = tree.members.find(key);
    if (members != tree.members.end()) {
        for (int32_t k : members->second) out += indent + "  " + node_id(worker, k) + ";\n";
    }
    auto inner = tree.inner.find(key);
    if (inner != tree.inner.end() && depth < MAX_CLUSTER_DEPTH) {
        for (const block_key& child : inner->second) write_block(out, worker, body, tree, child, depth + 1);
    }
    out += indent + "}\n";
}

void write_worker(std::string& out, size_t worker, const worker_def* def) {
    const custom_worker* body = def->implementation.body;
    out += "  subgraph cluster_w" + std::to_string(worker) + " {\n";
    out += "    label=" + quoted(def->name) + ";\n";
    for (int32_t k = 0; k < body->num_workers; ++k) out += node_line(worker, k, body->worker_list[k]);
    block_tree tree = find_blocks(body);
    for (const block_key& key : tree.outermost) write_block(out, worker, body, tree, key, 1);
    for (int32_t i = 0; i < body->num_wires; ++i) {
        const wire& w = body->wire_list[i];
        if (valid_wire(body, w)) out += edge_line(worker, body, w);
    }
    out += "  }\n";
}

bool has_body(const worker_def* def) {
    return def && (def->type & TYPE_CUSTOM) && (def->type & TYPE_MASK) == 0 && def->implementation.body;
}

}  // namespace

std::string entry_kind_text(int32_t entry_type, int32_t io_num) {
    switch (entry_type) {
        case ENTRY_CONSTANT: return "constant";
        case ENTRY_LOCAL: return "local";
        case ENTRY_CALL: return "call";
        case ENTRY_INPUT: return "input " + std::to_string(io_num);
        case ENTRY_OUTPUT: return "output " + std::to_string(io_num);
        case ENTRY_SET_ROOM: return "set room";
        case ENTRY_GET_ROOM: return "get room";
        case ENTRY_SET_GLOBAL: return "set global";
        case ENTRY_GET_GLOBAL: return "get global";
        default: return "entry type " + std::to_string(entry_type);
    }
}

std::string bodies_graph_dot(const std::vector<const worker_def*>& defs) {
    std::string out = "digraph drune {\n  rankdir=TB;\n  node [shape=record, fontname=\"Helvetica\", fontsize=10];\n";
    out += "  edge [arrowsize=0.6];\n";
    for (size_t i = 0; i < defs.size(); ++i) {
        if (has_body(defs[i])) write_worker(out, i, defs[i]);
    }
    return out + "}\n";
}

std::vector<const worker_def*> custom_workers_of(program* prog) {
    std::vector<const worker_def*> found;
    for_each_def(prog, [&](worker_def* def) {
        if (has_body(def)) found.push_back(def);
    });
    return found;
}
