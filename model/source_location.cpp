// The file being parsed, and the error lines on standard error that point into it.
#include "model/source_location.h"

#include <cstdio>
#include <string>

namespace {

load_source current_source;
// The fallback place for errors reported without a usable position of their own.
const char* noted_position = nullptr;
// Read by end_load, which writes a general line when this is still false. Warnings do not set it.
bool error_line_written = false;

bool inside(std::string_view text, const char* at) {
    // The position just past the last character counts as inside, so an error at the end of the
    // text can be placed.
    return at && at >= text.data() && at <= text.data() + text.size();
}

void write_place_line(const char* at, const char* severity, std::string_view statement) {
    // Without a source name no line is written, and error_line_written stays as it is.
    if (current_source.name.empty()) return;
    const char* place = inside(current_source.text, at)               ? at
                        : inside(current_source.text, noted_position) ? noted_position
                                                                      : current_source.text.data();
    // place is null only when the text has no data pointer; the line then says 1:1.
    text_place p = place ? place_in_text(current_source.text, place) : text_place{1, 1};
    std::string line(current_source.name);
    line += ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + severity + ": ";
    line += statement;
    line += '\n';
    if (std::string_view(severity) == "error") error_line_written = true;
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace

// The returned source lets a caller put it back after a nested load; doing so clears the note and
// the flag again.
load_source set_load_source(load_source source) {
    load_source before = current_source;
    current_source = source;
    noted_position = nullptr;  // a noted place belongs to the text it was noted in
    error_line_written = false;
    return before;
}

load_source current_load_source() { return current_source; }

void note_load_position(const char* at) { noted_position = at; }

bool load_error_line_written() { return error_line_written; }

void report_load_error_at(const char* at, std::string_view statement) { write_place_line(at, "error", statement); }

void report_load_warning_at(const char* at, std::string_view statement) {
    write_place_line(at, "warning", statement);
}

text_place place_in_text(std::string_view text, const char* at) {
    text_place p{1, 1};
    if (!inside(text, at)) return p;
    for (const char* c = text.data(); c < at; ++c) {
        if (*c == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    return p;
}
