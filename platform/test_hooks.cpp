// The platform's test seams; empty in the programs.
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
#include "platform/test_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace {

// Per kind of call: the passes left in the high 32 bits and the failures left in the low 32, in one word so that
// calls on several threads spend them in order without a lock.
std::atomic<uint64_t> calls_left[static_cast<int>(platform_call::COUNT)];
constexpr uint64_t ONE_PASS = uint64_t{1} << 32;
constexpr uint64_t FAILURES = ONE_PASS - 1;
std::atomic<bool> confined{false};

}  // namespace

void platform_fail_calls(platform_call call, int32_t count) { platform_fail_calls_after(call, 0, count); }

void platform_fail_calls_after(platform_call call, int32_t passes, int32_t count) {
    uint64_t failures = static_cast<uint32_t>(std::max(count, 0));
    // passes without failures after them would never end: they are dropped with the failures
    uint64_t word = failures ? static_cast<uint64_t>(static_cast<uint32_t>(std::max(passes, 0))) << 32 | failures : 0;
    calls_left[static_cast<int>(call)].store(word, std::memory_order_relaxed);
}

bool platform_call_fails(platform_call call) {
    std::atomic<uint64_t>& left = calls_left[static_cast<int>(call)];
    uint64_t now = left.load(std::memory_order_relaxed);
    while ((now & FAILURES) != 0) {
        bool passes = now >= ONE_PASS;
        if (left.compare_exchange_weak(now, now - (passes ? ONE_PASS : 1), std::memory_order_relaxed)) return !passes;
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
