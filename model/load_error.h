#pragma once
// Errors found while a program is loaded and built. Every text goes through show_parse_text: to standard output, or
// in the windowed build to a message box titled "Drune Error" where the error calls for one. An error that ends
// the load then ends the process at once with its own status, through one function so that tests can replace the
// exit (their hook throws instead of returning).
#include <cstdint>
#include <string>
#include <string_view>

using load_exit_hook = void (*)(int status);

// Where one error text goes.
enum class report_target {
    printed,  // standard output in both builds
    boxed,    // a message box in the windowed build, standard output (no line end added) in the console build
};

std::string parse_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void show_parse_text(report_target target, std::string_view text);
// Shows the text and ends the load (end_load) with status.
[[noreturn]] void parse_fail(report_target target, int32_t status, std::string_view text);
// The same, after writing "FILE:LINE:COLUMN: error: STATEMENT" to standard error for the place at (see
// model/source_location.h): statement says in a few plain words what is wrong there.
[[noreturn]] void parse_fail_at(const char* at, std::string_view statement, report_target target, int32_t status,
                                std::string_view text);

// Flushes standard output and ends the process with status (or calls the test hook). An error that wrote no line
// of its own to standard error gets a general one at the last noted place, so that every load error has one.
[[noreturn]] void end_load(int status);
// Installs a hook for tests; null restores the real exit. A hook must not return normally.
void set_load_exit_hook(load_exit_hook hook);
