// Syntax-error reports of the front end.
#include "parser/parse_report.h"

#include <cstdarg>
#include <cstdio>

#include "model/load_error.h"
#include "platform/message_box.h"

std::string parse_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

void show_parse_text(report_target target, std::string_view text) {
#if KAROVEL_WINDOWED
    if (target == report_target::boxed) {
        std::string boxed(text);
        platform_message_box("Drune Error", boxed.c_str());
        return;
    }
#else
    (void)target;
#endif
    fwrite(text.data(), 1, text.size(), stdout);
}

void parse_fail(report_target target, int32_t status, std::string_view text) {
    show_parse_text(target, text);
    end_load(status);
}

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
