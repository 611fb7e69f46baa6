#pragma once
// How the front end reports syntax errors: through the load-error report of model/load_error.h (show_parse_text,
// parse_fail), with the context of the error in the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/load_error.h"

// The context of an error at pos: the text from pos to the end of the fifth line after the one that holds it (or to
// the end of the text), without that last line feed.
std::string_view error_context(std::string_view text, size_t pos);

// Space, tab, line feed and carriage return; no other character is blank.
inline bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
