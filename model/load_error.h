#pragma once
// Errors found while a program is loaded and built end the process at once with their own status. The exit goes
// through one function so that tests can replace it (their hook throws instead of returning).
using load_exit_hook = void (*)(int status);

// Flushes standard output and ends the process with status (or calls the test hook).
[[noreturn]] void end_load(int status);
// Installs a hook for tests; null restores the real exit. A hook must not return normally.
void set_load_exit_hook(load_exit_hook hook);
