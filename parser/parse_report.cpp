// Where in the text a syntax error is shown.
#include "parser/parse_report.h"

std::string_view error_context(std::string_view text, size_t pos) {
    if (pos > text.size()) pos = text.size();
    size_t from = pos;
    size_t end = pos;
    // the line that holds pos, then five more
    for (int line = 0; line < 6; ++line) {
        size_t feed = text.find('\n', from);
        if (feed == std::string_view::npos) return text.substr(pos);
        end = feed;
        from = feed + 1;
    }
    return text.substr(pos, end - pos);
}
