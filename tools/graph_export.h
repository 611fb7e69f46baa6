#pragma once
// A custom worker's body as a Graphviz graph: entries as nodes with a port per input and output, wires as edges
// from output port to input port, control wires dashed, and the entries that wait for one output of another entry
// (a block) drawn together in a cluster.
#include <string>
#include <vector>

struct program;
struct worker_def;

// The kind of an entry as the graph labels it ("call", "constant", "input 0", ...).
std::string entry_kind_text(int32_t entry_type, int32_t io_num);

// One digraph holding a cluster per definition given (each must be a custom worker with a body; the others are
// skipped). The definitions are borrowed.
std::string bodies_graph_dot(const std::vector<const worker_def*>& defs);

// The custom workers with bodies of prog, in deflist order (builtins and magic methods left out).
std::vector<const worker_def*> custom_workers_of(program* prog);
