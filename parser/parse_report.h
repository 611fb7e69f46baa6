#pragma once
// How the front end reports syntax errors: each text goes to standard output, or in the windowed build to a message
// box titled "Drune Error" where the error calls for one, and the load then ends with the error's status.
#include <cstdint>
#include <string>
#include <string_view>

// Where one error text goes.
enum class report_target {
    printed,  // standard output in both builds
    boxed,    // a message box in the windowed build, standard output (no line end added) in the console build
};

std::string parse_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void show_parse_text(report_target target, std::string_view text);
// Shows the text and ends the load (end_load) with status.
[[noreturn]] void parse_fail(report_target target, int32_t status, std::string_view text);

// The context of an error at pos: the text from pos to the end of the fifth line after the one that holds it (or to
// the end of the text), without that last line feed.
std::string_view error_context(std::string_view text, size_t pos);

// Space, tab, line feed and carriage return; no other character is blank.
inline bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
