// karovel_check: loads a program as karovel_cmd does and, without running it, reports on standard error what in it
// is almost surely a mistake, one "FILE:LINE:COLUMN: warning: TEXT" line each. Status 0 with no warning, 1 with some.
#include <cstdio>
#include <cstring>

#include "builtins/registry.h"
#include "model/source_places.h"
#include "tools/program_check.h"
#include "tools/tool_support.h"

namespace {

constexpr const char* USAGE_TEXT = "Usage: karovel_check <program.drune>\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(USAGE_TEXT, stderr);
        return 2;
    }
    keep_source_places();
    // static: the program lives, reachable, until the process ends, as it does in the interpreter
    static program* prog = load_quietly(argv[1], initpredefworkers);
    if (!prog) {
        std::fprintf(stderr, "karovel_check: %s: the program could not be loaded\n", argv[1]);
        return 1;
    }
    std::vector<check_warning> warnings = check_program(prog);
    for (const check_warning& w : warnings) std::fprintf(stderr, "%s\n", warning_line(w).c_str());
    return warnings.empty() ? 0 : 1;
}
