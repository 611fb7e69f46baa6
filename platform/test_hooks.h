#pragma once
// Test seams of the platform layer: calls made to fail on purpose, and a confinement of files and sockets for
// programs that must not reach the machine (the program fuzz target).
#if !defined(KAROVEL_TEST_HOOKS) || !KAROVEL_TEST_HOOKS
#error "platform/test_hooks.h is for the tests only: link karovel_test_hooks_cmd or karovel_test_hooks_win"
#endif

#include <cstdint>

enum class platform_call { OPEN, READ, WRITE, SEND, RECV, ACCEPT, THREAD_START, COUNT };

// The next `count` calls of that kind fail as the system call would (open, read and write with EIO, send and recv
// with ECONNRESET, accept with ECONNABORTED, a thread start with EAGAIN), without reaching the system. 0 ends a
// failure not yet used up.
void platform_fail_calls(platform_call call, int32_t count);
// The same after the next `passes` calls of that kind have gone through: a failure in the middle of a transfer.
void platform_fail_calls_after(platform_call call, int32_t passes, int32_t count);
// Whether a call of that kind is to fail now; spends one pass or one failure. Called by the platform's own calls.
bool platform_call_fails(platform_call call);
// With confine set, files are opened only by relative names that do not climb ("..") and sockets connect only to
// 127.0.0.1 and bind to no port.
void platform_confine(bool confine);
bool platform_path_allowed(const char* name);
bool platform_connect_allowed(const char* dotted);
bool platform_bind_allowed();
