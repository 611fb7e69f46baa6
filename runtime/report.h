#pragma once
// One way to report run-time errors everywhere. Texts are formatted without any fixed buffer.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One report text where this build shows errors: a message box titled "Drune Error" in the windowed build,
// standard output (no line end added) in the console build.
void show_report_text(std::string_view text);
// The texts of one report in order, with no other report between them: one message box each in the windowed build.
void show_report_texts(const std::vector<std::string>& texts);

// The fatal-error convention: formats the text, shows it with show_report_text, stops the engine (through the stop
// set_fatal_error_stop installed) and returns code (negative), so a builtin can `return fatal_error(-1, ...)`.
int32_t fatal_error(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// fatal_error for callers that hold the arguments of the format as a va_list.
int32_t vfatal_error(int32_t code, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// The same, but the text goes to standard output in both builds.
int32_t fatal_error_printed(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// How many fatal errors have begun their report since the process started. A run during which one began has
// failed even when it ended another way (End on another thread) while the report still waited to be answered.
uint64_t fatal_errors_begun();

// The stop that fatal_error and fatal_error_printed call after their text; the engine installs its own while the
// process starts. Not changed while threads run.
void set_fatal_error_stop(void (*stop)());
