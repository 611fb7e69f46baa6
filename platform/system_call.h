#pragma once
// What the file and socket code shares around its system calls: a failure that a test build can inject in place of
// a call, and making a call again when a signal interrupted it.
#include <cerrno>

#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
#include "platform/test_hooks.h"
// True, with errno set to err, when the test hooks make this call fail; the call is then not made.
#define KAROVEL_FAILS(call, err) (platform_call_fails(platform_call::call) && ((errno = err), true))
#else
#define KAROVEL_FAILS(call, err) false
#endif

// Makes the call (a system call that gives -1 on a failure) again for as long as it fails with EINTR: a signal
// came before it did anything. Returns its last result.
template <class Call>
auto again_while_interrupted(Call&& call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}
