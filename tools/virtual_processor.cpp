// The virtual processor is not in this version; -v says so and prints its timing line as usual.
#include "tools/virtual_processor.h"

#include <cstdio>

void run_virtual_processor_test() {
    std::fputs("The virtual processor test is not available in this version\n", stdout);
    std::fflush(stdout);
}
