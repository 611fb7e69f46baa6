// The platform's test seams; empty in the programs.
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
#include "platform/test_hooks.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace {

std::atomic<int32_t> failures_left[static_cast<int>(platform_call::COUNT)];
std::atomic<bool> confined{false};

}  // namespace

void platform_fail_calls(platform_call call, int32_t count) {
    failures_left[static_cast<int>(call)].store(count, std::memory_order_relaxed);
}

bool platform_call_fails(platform_call call) {
    std::atomic<int32_t>& left = failures_left[static_cast<int>(call)];
    int32_t now = left.load(std::memory_order_relaxed);
    while (now > 0) {
        if (left.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void platform_confine(bool confine) { confined.store(confine, std::memory_order_relaxed); }

bool platform_path_allowed(const char* name) {
    if (!confined.load(std::memory_order_relaxed)) return true;
    std::string_view path(name);
    if (path.empty() || path[0] == '/') return false;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

bool platform_connect_allowed(const char* dotted) {
    return !confined.load(std::memory_order_relaxed) || std::strcmp(dotted, "127.0.0.1") == 0;
}

bool platform_bind_allowed() { return !confined.load(std::memory_order_relaxed); }

#endif
