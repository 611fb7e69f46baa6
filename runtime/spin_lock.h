#pragma once
// The 16-bit spin lock that every shared record embeds. It is a trivial struct, so a record that holds one can be
// zero-filled to start with the lock free, and std::lock_guard works with it.
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/thread.h"

struct spin_lock {
    uint16_t word;  // 0 when free

    void lock() noexcept {
        while (std::atomic_ref(word).exchange(uint16_t{1}, std::memory_order_acquire) != 0) wait_until_free();
    }
    bool try_lock() noexcept { return std::atomic_ref(word).exchange(uint16_t{1}, std::memory_order_acquire) == 0; }
    void unlock() noexcept { std::atomic_ref(word).store(uint16_t{0}, std::memory_order_release); }
    void reset() noexcept { std::atomic_ref(word).store(uint16_t{0}, std::memory_order_release); }

private:
    // Held locks guard a few instructions, so a short spin on a read (which leaves the holder's cache line alone)
    // nearly always sees the lock free again; only a holder that lost its processor makes us give up the slice.
    void wait_until_free() noexcept {
        for (int spins = 0; std::atomic_ref(word).load(std::memory_order_relaxed) != 0; ++spins) {
            if (spins < SPINS_BEFORE_YIELD) {
                cpu_relax();
            } else {
                platform_yield();
            }
        }
    }
    static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    static constexpr int SPINS_BEFORE_YIELD = 128;
};
static_assert(std::is_trivial_v<spin_lock>);
