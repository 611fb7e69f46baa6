// The Graphviz graph of a body: one node per entry and one edge per wire, nothing more, with control wires dashed
// and the entries of a block in the block's cluster.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "../parser/parser_test_support.h"
#include "parser/loader.h"
#include "tools/graph_export.h"

namespace {

// Parses small programs, exports their bodies as Graphviz text and reads that text back into sets
// of nodes, edges and clusters, so that tests compare content without regard to the order of
// lines. The read-back goes line by line and relies on the exporter putting one statement on a
// line. Node ids such as w1_e3 hold the worker's place in the exported list and the entry's place
// in its body. Where escaping itself matters, a test looks at the raw text, because the read-back
// undoes it.
struct graph_facts {
    std::set<std::string> nodes;   // "id kind text"
    std::set<std::string> edges;   // "from:port -> to:port [dashed]"
    std::set<std::string> clusters;
};

// Turns \n into a space and drops the backslash before other characters; a lone backslash at the
// end stays. The label text constant\n\"small\" becomes constant "small".
std::string unescape(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? ' ' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string trimmed(const std::string& line) {
    size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? "" : line.substr(first);
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The middle field of a node's record label: "{{ports}|KIND\nTEXT|{ports}}" gives "KIND TEXT".
std::string middle_field(const std::string& label) {
    std::string inner = label.substr(1, label.size() - 2);  // without the outer braces
    std::vector<std::string> fields;
    std::string field;
    int depth = 0;
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        // An escaped character is copied with its backslash, so \| or \{ in an entry's text
        // neither splits the field nor changes the depth; unescape removes the backslash later.
        if (c == '\\' && i + 1 < inner.size()) {
            field += c;
            field += inner[++i];
            continue;
        }
        if (c == '{') depth++;
        if (c == '}') depth--;
        // A bar inside braces separates the ports of one group; a bar at depth 0 ends a field.
        if (c == '|' && depth == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    for (const std::string& f : fields) {
        if (!starts_with(f, "{")) return unescape(f);
    }
    return "";
}

graph_facts read_graph(const std::string& dot) {
    graph_facts facts;
    std::istringstream lines(dot);
    for (std::string line; std::getline(lines, line);) {
        std::string t = trimmed(line);
        // Nodes are tested before edges, so an entry whose text contains an arrow still counts as
        // a node.
        if (starts_with(t, "w") && t.find(" [label=\"") != std::string::npos) {
            size_t open = t.find(" [label=\"");
            // The opening text with its leading space is 9 characters long and the closing one is
            // 3.
            std::string label = t.substr(open + 9, t.size() - (open + 9) - 3);  // up to the closing "];
            facts.nodes.insert(t.substr(0, open) + " " + middle_field(label));
        } else if (starts_with(t, "w") && t.find(" -> ") != std::string::npos) {
            bool dashed = t.find(" [style=dashed]") != std::string::npos;
            // The target ends at the space before the attributes or at the semicolon: w0_e2:o0 ->
            // w0_e6 [style=dashed]; is kept as w0_e2:o0 -> w0_e6 dashed.
            std::string edge = t.substr(0, t.find_first_of(" ;", t.find(" -> ") + 4));
            facts.edges.insert(edge + (dashed ? " dashed" : ""));
        } else if (starts_with(t, "label=\"block on ")) {
            facts.clusters.insert(t.substr(7, t.find('"', 7) - 7));
        }
    }
    return facts;
}

struct graph_export : parser_fixture {
    void load(std::string text) { parse(text.data(), static_cast<int32_t>(text.size()), prog); }
};

TEST_F(graph_export, holds_exactly_the_entries_and_wires_of_each_body) {
    load("Main(0,0) |:\n"
         "    x <- 5\n"
         "    If[<[x, 10]]\n"
         "    |: Print[\"small\"] :| |: Print[Twice[x]] :|\n"
         ":|\n"
         "Twice(1,1) |:\n"
         "    out(0) <- +[in(0), in(0)]\n"
         ":|\n");
    graph_facts g = read_graph(bodies_graph_dot(custom_workers_of(prog)));
    std::set<std::string> nodes{
        "w0_e0 constant 5",           "w0_e1 local x",           "w0_e2 call If",
        "w0_e3 call <",               "w0_e4 constant 10",       "w0_e5 call Print",
        "w0_e6 constant \"small\"",   "w0_e7 call Print",        "w0_e8 call Twice",
        "w1_e0 call +",               "w1_e1 input 0 in(0)",     "w1_e2 input 0 in(0)",
        "w1_e3 output 0 out(0)",
    };
    // Control wires tie a block's entries to If and end at the node, not at a port: output 0 leads
    // to the first block, output 1 to the second. Twice also takes x as data, so two wires reach
    // it.
    std::set<std::string> edges{
        "w0_e0:o0 -> w0_e1:i0",        "w0_e1:o0 -> w0_e3:i0",        "w0_e4:o0 -> w0_e3:i1",
        "w0_e3:o0 -> w0_e2:i0",        "w0_e2:o0 -> w0_e6 dashed",    "w0_e6:o0 -> w0_e5:i0",
        "w0_e2:o0 -> w0_e5 dashed",    "w0_e2:o1 -> w0_e7 dashed",    "w0_e1:o0 -> w0_e8:i0",
        "w0_e2:o1 -> w0_e8 dashed",    "w0_e8:o0 -> w0_e7:i0",        "w1_e1:o0 -> w1_e0:i0",
        "w1_e2:o0 -> w1_e0:i1",        "w1_e0:o0 -> w1_e3:i0",
    };
    EXPECT_EQ(g.nodes, nodes);
    EXPECT_EQ(g.edges, edges);
    EXPECT_EQ(g.clusters, (std::set<std::string>{"block on output 0 of If", "block on output 1 of If"}));
}

TEST_F(graph_export, names_the_other_kinds_and_escapes_what_a_record_label_reads) {
    load("Main(0,0) uses S |:\n"
         "    Init Store[\"S\"]\n"
         "    S::v <- \"a|{b}<c>\"\n"
         "    Print[S::v]\n"
         ":|\n");
    std::string dot = bodies_graph_dot(custom_workers_of(prog));
    graph_facts g = read_graph(dot);
    EXPECT_TRUE(g.nodes.count("w0_e3 set global S::v")) << dot;
    EXPECT_TRUE(g.nodes.count("w0_e5 get global S::v")) << dot;
    // In this raw string \n is a backslash and an n, the form a record label uses for a line
    // break.
    EXPECT_NE(dot.find(R"(constant\n\"a\|\{b\}\<c\>\")"), std::string::npos) << dot;
}

TEST_F(graph_export, picks_only_custom_workers_with_bodies) {
    load("Main(0,0) |:\n    Print[\"x\"]\n:|\nHelper(0,0) |:\n:|\n");
    std::vector<const worker_def*> found = custom_workers_of(prog);
    // Helper counts although its body is empty, and the builtin Print is left out.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_STREQ(found[0]->name, "Main");
    EXPECT_STREQ(found[1]->name, "Helper");
}

}  // namespace
