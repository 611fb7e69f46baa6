// The interpreter's own lines, and quiet mode.
#include "runtime/progress.h"

#include <cstdio>

bool quiet_output = false;

void set_quiet_mode(bool quiet) { quiet_output = quiet; }

void print_progress(const char* format, ...) {
    if (quiet_output) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}
