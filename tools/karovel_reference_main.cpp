// karovel_reference (console build) and karovel_reference_win (windowed build): the signature lines of
// docs/builtins-reference.md from this build's registration tables.
//   karovel_reference                 prints them
//   karovel_reference --check FILE    lists what in FILE differs from them; status 1 when anything does
//   karovel_reference --update FILE   rewrites FILE's headings from them, keeping the descriptions (windowed
//                                     build only, since only it has every builtin)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "values/company_ids.h"
#include "builtins/registry.h"
#include "model/program.h"
#include "tools/builtin_reference.h"

namespace {

constexpr int STATUS_AGREES = 0;
constexpr int STATUS_DIFFERS = 1;
constexpr int STATUS_USAGE = 2;

bool read_whole(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

int check(const char* path, const std::vector<std::string>& signatures) {
    std::string document;
    if (!read_whole(path, document)) {
        std::fprintf(stderr, "%s: cannot read: %s\n", path, std::strerror(errno));
        return STATUS_USAGE;
    }
    std::vector<std::string> problems = reference_problems(document, signatures, !WINDOWED_BUILD);
    for (const std::string& problem : problems) std::printf("%s: %s\n", path, problem.c_str());
    return problems.empty() ? STATUS_AGREES : STATUS_DIFFERS;
}

int update(const char* path, const std::vector<std::string>& signatures) {
    if (!WINDOWED_BUILD) {
        std::fprintf(stderr, "--update needs the windowed build's tables: use karovel_reference_win\n");
        return STATUS_USAGE;
    }
    std::string document;
    if (!read_whole(path, document)) {
        std::fprintf(stderr, "%s: cannot read: %s\n", path, std::strerror(errno));
        return STATUS_USAGE;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << updated_reference(document, signatures);
    return out ? STATUS_AGREES : STATUS_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // a program lives until the process ends, as the interpreter's does
    static program* const prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    initpredefworkers(prog);
    std::vector<std::string> signatures = reference_signatures(prog);
    if (argc == 1) {
        for (const std::string& line : signatures) std::printf("%s\n", line.c_str());
        return STATUS_AGREES;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2], signatures);
    if (argc == 3 && std::strcmp(argv[1], "--update") == 0) return update(argv[2], signatures);
    std::fprintf(stderr, "Usage: %s [--check FILE | --update FILE]\n", argv[0]);
    return STATUS_USAGE;
}
