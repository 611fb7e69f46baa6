// The real calls out of the run sequence. Kept apart from run_sequence.cpp so that the runner's unit tests can
// link the sequence without the whole engine.
#include "builtins/registry.h"
#include "engine/scheduler.h"
#include "parser/loader.h"
#include "runner/run_sequence.h"
#include "tools/program_writer.h"
#include "tools/virtual_processor.h"

namespace {

// Owned program, or null: the file loaded with this build's builtins.
program* load_with_builtins(const char* path) { return load_program(path, initpredefworkers); }

}  // namespace

runner_calls default_runner_calls() {
    return runner_calls{load_with_builtins, write_program_file, interp_start, run_virtual_processor_test};
}
