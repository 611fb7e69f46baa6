#pragma once
// The interpreter's own lines on standard output (progress lines, the start and timing lines, the profile table,
// "retrying transaction"), and quiet mode, which leaves them out so that only the program's own output and the
// error reports remain.
#include <cstdarg>

// Set once by the runner from the command line, before anything is loaded or any thread starts; only read after.
extern bool quiet_output;

inline bool quiet_mode() { return quiet_output; }
void set_quiet_mode(bool quiet);

// Prints one of the interpreter's own lines (a printf format) and flushes, unless quiet mode is on.
void print_progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
