#pragma once
// Where a load error is. Every syntax and load error also goes to standard error in the form compilers use,
// "FILE:LINE:COLUMN: error: TEXT", with the file named as the command line or the import line gives it. Loading
// runs on one thread before the engine starts, so one current file is enough: an import makes its file the current
// one and gives the importing file back when it is done.
#include <string_view>

struct load_source {
    std::string_view name;  // as given on the command line or in the import line
    std::string_view text;  // the whole file
};

// Makes source the file being parsed (an empty source: none); returns the one it replaces.
load_source set_load_source(load_source source);

// The file being parsed (an empty name: none).
load_source current_load_source();

// Notes the place being parsed, for errors that know no place of their own (a body that grows too big, a store the
// worker does not use): the start of the expression at hand.
void note_load_position(const char* at);

// Writes "FILE:LINE:COLUMN: error: TEXT" and a line end to standard error. The place is `at` when it lies in the
// text of the file being parsed, else the last noted place, else the start of the file. Writes nothing while no
// file is being parsed (a text parsed on its own, as the tests do).
void report_load_error_at(const char* at, std::string_view statement);
// The same with "warning" for "error", for the problems after which the load goes on.
void report_load_warning_at(const char* at, std::string_view statement);

// Whether an error line went to standard error since the current file was set.
bool load_error_line_written();

// The line and column of at in text, both counted from 1; the column counts bytes from the start of the line.
struct text_place {
    int line;
    int column;
};
text_place place_in_text(std::string_view text, const char* at);
