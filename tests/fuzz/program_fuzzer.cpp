// Fuzz target that loads AND runs a program: any text is written to a file of a scratch directory, loaded with the
// builtins and run on one thread. The run is bounded: at most CALL_BUDGET calls, an allocation that fails (the
// sanitizer's allocator refuses single blocks above 256 MiB, scripts/fuzz.sh) ends only this input, files are
// opened only inside the scratch directory and sockets reach only loopback and listen nowhere. Standard input is
// empty. A syntax error ends the load through end_load, whose hook throws here.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "builtins/registry.h"
#include "engine/scheduler.h"
#include "engine/test_hooks.h"
#include "model/freeing.h"
#include "model/load_error.h"
#include "model/program.h"
#include "parser/loader.h"
#include "platform/test_hooks.h"
#include "runtime/pool_test_hooks.h"

namespace {

constexpr int64_t CALL_BUDGET = 20000;
constexpr const char* PROGRAM_FILE = "fuzzed.drune";

struct load_exit {
    int status;
};
struct out_of_memory {};

[[noreturn]] void throwing_exit_hook(int status) { throw load_exit{status}; }
[[noreturn]] void throwing_heap_hook() { throw out_of_memory{}; }

bool write_program(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(PROGRAM_FILE, "wb");
    if (!f) return false;
    bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_load_exit_hook(throwing_exit_hook);
    set_heap_exhausted_hook(throwing_heap_hook);
    platform_confine(true);
    // the scratch directory the program may write in; the run's messages would only slow the fuzzer down
    char scratch[] = "/tmp/karovel_program_fuzz_XXXXXX";
    if (!mkdtemp(scratch) || chdir(scratch) != 0) std::abort();
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_program(data, size)) return 0;
    program* prog = nullptr;
    try {
        prog = load_program(PROGRAM_FILE, initpredefworkers);
    } catch (const load_exit&) {
        return 0;  // what the load made is left: an ended load has no program to free
    }
    if (!prog) return 0;
    set_call_budget(CALL_BUDGET);
    try {
        interp_start(1, 1, 0, nullptr, prog);
    } catch (const out_of_memory&) {
        stop_running();  // the run is abandoned where it stood; its program is left alive
        return 0;
    }
    set_call_budget(-1);
    free_program(prog);
    return 0;
}
