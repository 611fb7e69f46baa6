// The one way load errors are shown, and the one way out of the process for those that end the load.
#include "model/load_error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "model/source_location.h"
#include "platform/message_box.h"

namespace {
std::atomic<load_exit_hook> exit_hook{nullptr};
}

void end_load(int status) {
    if (!load_error_line_written()) report_load_error_at(nullptr, "the program cannot be loaded");
    fflush(stdout);
    if (load_exit_hook hook = exit_hook.load(std::memory_order_acquire)) hook(status);
    // a hook that returns normally still ends the process: callers rely on never coming back
    exit(status);
}

void set_load_exit_hook(load_exit_hook hook) { exit_hook.store(hook, std::memory_order_release); }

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

void parse_fail_at(const char* at, std::string_view statement, report_target target, int32_t status,
                   std::string_view text) {
    report_load_error_at(at, statement);
    parse_fail(target, status, text);
}
