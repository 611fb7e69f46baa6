// MT19937, the generator behind Random: one state for the whole process, drawn from by every thread.
#include "runtime/random.h"

#include <mutex>

#include "runtime/spin_lock.h"

namespace {

constexpr int MT_N = 624;
constexpr int MT_M = 397;
constexpr uint32_t MATRIX_A = 0x9908b0dfU;
constexpr uint32_t UPPER_MASK = 0x80000000U;
constexpr uint32_t LOWER_MASK = 0x7fffffffU;
constexpr uint32_t DEFAULT_SEED = 5489U;

struct mt_state {
    uint32_t words[MT_N];
    int index;  // MT_N + 1 marks a state never seeded
    spin_lock lock;
};

mt_state generator = {{}, MT_N + 1, {}};

// Called with generator.lock held; that lock is not recursive, so taking it here would hang
// next_random.
void seed_locked(uint32_t seed) {
    generator.words[0] = seed;
    for (int i = 1; i < MT_N; ++i) {
        uint32_t prev = generator.words[i - 1];
        generator.words[i] = 1812433253U * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
    }
    // Marks the words as used up, so the next draw regenerates them before any output.
    generator.index = MT_N;
}

uint32_t twist_pair(uint32_t upper_word, uint32_t lower_word) {
    uint32_t y = (upper_word & UPPER_MASK) | (lower_word & LOWER_MASK);
    return (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
}

void regenerate_locked() {
    uint32_t* mt = generator.words;
    int k = 0;
    // Works in place, split so that no index needs a modulo: k stops at 226, where k + 397 is 623,
    // the last word.
    for (; k < MT_N - MT_M; ++k) mt[k] = mt[k + MT_M] ^ twist_pair(mt[k], mt[k + 1]);
    // From k = 227 the offset is -227, so this reads words already renewed in this pass, beginning
    // with mt[0]; k must keep ascending.
    for (; k < MT_N - 1; ++k) mt[k] = mt[k + (MT_M - MT_N)] ^ twist_pair(mt[k], mt[k + 1]);
    mt[MT_N - 1] = mt[MT_M - 1] ^ twist_pair(mt[MT_N - 1], mt[0]);
    generator.index = 0;
}

}  // namespace

void seed_random(uint32_t seed) {
    std::lock_guard<spin_lock> guard(generator.lock);
    seed_locked(seed);
}

uint32_t next_random() {
    std::lock_guard<spin_lock> guard(generator.lock);
    if (generator.index >= MT_N) {
        if (generator.index == MT_N + 1) seed_locked(DEFAULT_SEED);
        regenerate_locked();
    }
    uint32_t y = generator.words[generator.index++];
    // Tempering alters only the copy in y; the stored word stays raw because the next regeneration
    // reads it.
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}
