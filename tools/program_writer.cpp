// The compiled program file is not written in this version; -c says so and the run goes on.
#include "tools/program_writer.h"

#include <cstdio>

void write_program_file(program*, const char*) {
    std::fputs("Compiled program files are not available in this version\n", stdout);
    std::fflush(stdout);
}
