// Fatal run-time reports: formatted without a fixed buffer, shown where this build shows errors, one report at a
// time.
#include "runtime/report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/message_box.h"

namespace {

// Two threads reporting at once must not mix their lines.
std::recursive_mutex report_mutex;

// What stops the run after a fatal error; the engine installs it when the program is built with one.
void (*fatal_stop)() = nullptr;

std::atomic<uint64_t> fatal_errors_begun_count{0};

void stop_after_fatal_error() {
    if (fatal_stop) fatal_stop();
}

// Holds report_mutex. Whoever holds it may be waiting for a message box that the window-system thread shows, so
// that thread keeps handling events while it waits for its turn.
struct report_guard {
    report_guard() {
#if KAROVEL_WINDOWED
        while (!report_mutex.try_lock()) {
            if (!platform_keep_answering()) {
                report_mutex.lock();
                return;
            }
        }
#else
        report_mutex.lock();
#endif
    }
    ~report_guard() { report_mutex.unlock(); }
    report_guard(const report_guard&) = delete;
    report_guard& operator=(const report_guard&) = delete;
};

std::string vformat(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void print_text(std::string_view text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

}  // namespace

void set_fatal_error_stop(void (*stop)()) { fatal_stop = stop; }

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void show_report_text(std::string_view text) {
    report_guard guard;
#if KAROVEL_WINDOWED
    std::string box_text(text);
    platform_message_box("Drune Error", box_text.c_str());
#else
    print_text(text);
#endif
}

void show_report_texts(const std::vector<std::string>& texts) {
    report_guard guard;
    for (const std::string& text : texts) show_report_text(text);
}

uint64_t fatal_errors_begun() { return fatal_errors_begun_count.load(std::memory_order_acquire); }

int32_t vfatal_error(int32_t code, const char* format, va_list args) {
    fatal_errors_begun_count.fetch_add(1, std::memory_order_release);
    show_report_text(vformat(format, args));
    stop_after_fatal_error();
    return code;
}

int32_t fatal_error(int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = vfatal_error(code, format, args);
    va_end(args);
    return result;
}

int32_t fatal_error_printed(int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    fatal_errors_begun_count.fetch_add(1, std::memory_order_release);
    {
        report_guard guard;
        print_text(text);
    }
    stop_after_fatal_error();
    return code;
}
