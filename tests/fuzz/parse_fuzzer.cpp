// Fuzz target over the top-level parser and the body parser: any text is parsed into a fresh program with the
// builtins. A syntax error ends the load through end_load, whose hook throws here, so the next input can run; the
// program is freed either way, with every type and method array it grew.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "builtins/registry.h"
#include "model/freeing.h"
#include "model/load_error.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "parser/loader.h"
#include "runtime/datum.h"

namespace {

struct load_exit {
    int status;
};

[[noreturn]] void throwing_exit_hook(int status) { throw load_exit{status}; }

// An import names a file relative to the current directory; the fuzzer runs in a scratch directory, and inputs that
// reach elsewhere (a "/" in an import line) are not run, so no input reads the machine's own files or devices.
bool imports_stay_local(std::string_view text) {
    for (size_t at = text.find("Import"); at != std::string_view::npos; at = text.find("Import", at + 1)) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.find('/') != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_load_exit_hook(throwing_exit_hook);
    // the parser's messages would only slow the fuzzer down
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!imports_stay_local(text)) return -1;  // not added to the corpus
    program* prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    initpredefworkers(prog);
    try {
        parse(text.data(), static_cast<int32_t>(text.size()), prog);
    } catch (const load_exit&) {
    }
    free_program(prog);
    return 0;
}
