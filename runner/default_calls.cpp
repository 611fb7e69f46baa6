// The real calls out of the run sequence. Kept apart from run_sequence.cpp so that the runner's unit tests can
// link the sequence without the whole engine.
#include "engine/scheduler.h"
#include "parser/loader.h"
#include "runner/run_sequence.h"
#include "tools/program_writer.h"
#include "tools/virtual_processor.h"

runner_calls default_runner_calls() {
    return runner_calls{load_program, write_program_file, interp_start, run_virtual_processor_test};
}
