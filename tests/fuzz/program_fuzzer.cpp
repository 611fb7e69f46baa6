// Fuzz target that loads AND runs a program: any text is written to a file of a scratch directory, loaded with the
// builtins and run on one thread. The run is bounded: at most CALL_BUDGET calls, an allocation that fails (the
// sanitizer's allocator refuses single blocks above 256 MiB, scripts/fuzz.sh) ends only this input, files are
// opened only inside the scratch directory and sockets reach only loopback and listen nowhere. Standard input is
// empty. A syntax error ends the load through end_load, whose hook throws here. What a load or run makes is freed
// after it, also when it ended early, so one process can run input after input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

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

bool write_file(const char* path, const void* data, size_t size) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

bool write_text(const char* path, const char* text) { return write_file(path, text, std::strlen(text)); }

// The scratch directory lies in memory when the machine has one there: every input rewrites the program file, and
// on a disk each rewrite would wait for the file's blocks to be given back.
std::string make_scratch_directory() {
    struct stat shm;
    std::string scratch = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp";
    scratch += "/karovel_program_fuzz_XXXXXX";
    if (!mkdtemp(scratch.data())) std::abort();
    return scratch;
}

// The scratch directory, removed with what the programs wrote in it when the process ends by exit (a crash leaves
// it, with the input that made it).
std::string scratch_directory;

void remove_scratch_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_directory, ignored);
}

// Ends what the run left on this thread and in the engine, then frees the program: nothing of the run refers to it
// any more.
void end_input(program* prog) {
    set_call_budget(-1);
    retire_engine_run();
    free_program(prog);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_load_exit_hook(throwing_exit_hook);
    set_heap_exhausted_hook(throwing_heap_hook);
    platform_confine(true);
    // the scratch directory the program may write in, with two files that import each other for Import lines to
    // find; the run's messages would only slow the fuzzer down
    scratch_directory = make_scratch_directory();
    std::atexit(remove_scratch_directory);
    if (chdir(scratch_directory.c_str()) != 0) std::abort();
    if (!write_text("a", "Import b\nA(0,1) |: out(0) <- 1 :|\n") ||
        !write_text("b", "Import a\nB(1,1) |: out(0) <- in(0) :|\n")) {
        std::abort();
    }
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_file(PROGRAM_FILE, data, size)) return 0;
    program* prog = nullptr;
    try {
        prog = load_program(PROGRAM_FILE, initpredefworkers);
    } catch (const load_exit&) {
        return 0;  // the loader freed what the load had made
    }
    if (!prog) return 0;
    set_call_budget(CALL_BUDGET);
    try {
        interp_start(1, 1, 0, nullptr, prog);
    } catch (const out_of_memory&) {
        // the run is abandoned where it stood: its instances stay, but nothing the engine goes on using does
    }
    end_input(prog);
    return 0;
}
