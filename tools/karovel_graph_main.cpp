// karovel_graph: writes the bodies of a program's custom workers as a Graphviz graph, or renders it with dot.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/registry.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "parser/loader.h"
#include "tools/graph_export.h"
#include "tools/tool_support.h"

namespace {

constexpr const char* USAGE_TEXT = "Usage: karovel_graph [-T format] [-o file] <program.drune> [Worker...]\n";

int usage() {
    std::fputs(USAGE_TEXT, stderr);
    return 2;
}

// The definitions named on the command line, in that order; an unknown name is reported and makes the list empty.
bool pick_workers(program* prog, const std::vector<std::string>& names, std::vector<const worker_def*>& picked) {
    std::vector<const worker_def*> all = custom_workers_of(prog);
    if (names.empty()) {
        picked = all;
        return true;
    }
    for (const std::string& name : names) {
        const worker_def* found = nullptr;
        for (const worker_def* def : all) {
            if (name == def->name) found = def;
        }
        if (!found) {
            std::fprintf(stderr, "karovel_graph: no custom worker named %s\n", name.c_str());
            return false;
        }
        picked.push_back(found);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string format;
    std::string out_path;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "-T") == 0) {
            format = argv[i + 1];
        } else if (std::strcmp(argv[i], "-o") == 0) {
            out_path = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    // static: the program lives, reachable, until the process ends, as it does in the interpreter
    static program* prog = load_quietly(argv[i], initpredefworkers);
    if (!prog) {
        std::fprintf(stderr, "karovel_graph: %s: the program could not be loaded\n", argv[i]);
        return 1;
    }
    std::vector<std::string> names(argv + i + 1, argv + argc);
    std::vector<const worker_def*> picked;
    if (!pick_workers(prog, names, picked)) return 1;
    std::string dot = bodies_graph_dot(picked);
    if (format.empty() || format == "dot") return write_text_output(dot, out_path, "karovel_graph") ? 0 : 1;
    return render_with_dot(dot, format, out_path) ? 0 : 1;
}
