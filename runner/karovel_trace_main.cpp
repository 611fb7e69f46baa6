// karovel_trace: runs a program as karovel_cmd does and writes a trace of the run, every call and every value along
// a wire, as trace-event JSON; a summary goes to standard error at the end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/trace.h"
#include "runner/run_sequence.h"

namespace {

constexpr const char* USAGE_TEXT =
    "Usage: karovel_trace [-o trace-file] [-q] [-t threads] <program.drune> [words...]\n";

// The program's word among the interpreter's words (after -q, -t N and -c FILE), or null.
const char* program_word(const std::vector<char*>& words) {
    size_t i = 1;
    if (i < words.size() && std::strcmp(words[i], "-q") == 0) ++i;
    if (i + 1 < words.size() && std::strcmp(words[i], "-t") == 0) i += 2;
    if (i + 1 < words.size() && std::strcmp(words[i], "-c") == 0) i += 2;
    return i < words.size() ? words[i] : nullptr;
}

// NAME.trace.json in the current folder for a program NAME.drune (any folder and extension dropped).
std::string default_trace_path(std::string program) {
    size_t slash = program.rfind('/');
    if (slash != std::string::npos) program.erase(0, slash + 1);
    size_t dot = program.rfind('.');
    if (dot != std::string::npos && dot > 0) program.erase(dot);
    if (program.empty()) program = "program";
    return program + ".trace.json";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string trace_path;
    std::vector<char*> words{argv[0]};
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "-o") == 0) {
        if (i + 1 >= argc) {
            std::fputs(USAGE_TEXT, stderr);
            return 2;
        }
        trace_path = argv[i + 1];
        i += 2;
    }
    words.insert(words.end(), argv + i, argv + argc);
    const char* program = program_word(words);
    if (!program || std::strcmp(program, "-v") == 0) {
        std::fputs(USAGE_TEXT, stderr);
        return 2;
    }
    if (trace_path.empty()) trace_path = default_trace_path(program);
    trace_begin();
    int status = run_karovel(static_cast<int>(words.size()), words.data(), default_runner_calls());
    bool written = trace_write(trace_path);
    std::string summary = trace_summary();
    std::fputs(summary.c_str(), stderr);
    std::fprintf(stderr, "trace written to %s\n", trace_path.c_str());
    if (status == 0 && trace_made_no_progress()) status = 1;
    return written ? status : (status != 0 ? status : 1);
}
