#pragma once
// The 16-bit spin lock that every shared record embeds. It is a trivial struct, so a record that holds one can be
// zero-filled to start with the lock free, and std::lock_guard works with it.
#include <cstdint>
#include <type_traits>

#include "platform/thread.h"

struct spin_lock {
    uint16_t word;  // 0 when free

    void lock() noexcept {
        while (__atomic_exchange_n(&word, uint16_t{1}, __ATOMIC_ACQUIRE) != 0) {
            // wait for the holder without hammering its cache line, then give up the time slice
            while (__atomic_load_n(&word, __ATOMIC_RELAXED) != 0) platform_yield();
        }
    }
    bool try_lock() noexcept { return __atomic_exchange_n(&word, uint16_t{1}, __ATOMIC_ACQUIRE) == 0; }
    void unlock() noexcept { __atomic_store_n(&word, uint16_t{0}, __ATOMIC_RELEASE); }
    void reset() noexcept { __atomic_store_n(&word, uint16_t{0}, __ATOMIC_RELEASE); }
};
static_assert(std::is_trivial_v<spin_lock>);
