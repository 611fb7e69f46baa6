// The values of constants: with several threads, each thread's own copies of plain-number constants.
#include "engine/constant_copies.h"

#include <cstdint>
#include <cstring>

#include "engine/instance.h"
#include "engine/scheduler.h"
#include "runtime/datum.h"
#include "values/company.h"

namespace {

// With several threads a plain-number constant is not shared by the threads that run instances of its body: its
// count would move between their caches on every use, which made a parallel recursion half as fast. Each worker
// keeps a copy of its own of the constants it uses, held by this table and counted up for each use, and releases
// them when its loop ends. A copy is found by the constant's address and checked against the constant's value, so
// a constant made anew at the same address is never mistaken for the old one.
struct constant_copy {
    const datum* constant;
    company* comp;
    uint8_t union_type;
    uint64_t bits;  // the number as the constant held it when it was copied
    datum* copy;    // one reference held by the table
};
constexpr size_t CONSTANT_COPIES = 64;
thread_local constant_copy constant_copies[CONSTANT_COPIES];

uint64_t number_bits(const datum* d) {
    uint64_t bits;
    static_assert(sizeof(d->c) >= sizeof bits);
    memcpy(&bits, &d->c, sizeof bits);
    return bits;
}

// Constants lie in the datum pool at regular distances: their addresses are mixed before they pick a slot.
size_t copy_slot_of(const datum* constant) {
    uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(constant)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 58) % CONSTANT_COPIES;
}

datum* own_copy_of(datum* constant) {
    constant_copy& slot = constant_copies[copy_slot_of(constant)];
    uint64_t bits = number_bits(constant);
    if (slot.copy && slot.constant == constant && slot.comp == constant->company &&
        slot.union_type == constant->union_type && slot.bits == bits) {
        return add_ref(slot.copy);
    }
    release_ref(slot.copy);
    datum* fresh = new_datum(constant->company, constant->union_type, 0);
    fresh->c = constant->c;
    slot = constant_copy{constant, constant->company, constant->union_type, bits, fresh};
    return add_ref(fresh);
}

}  // namespace

datum* constant_copy_of_thread(datum* constant) {
    bool plain = constant && (constant->union_type == UNION_INTEGERS || constant->union_type == UNION_REAL) &&
                 constant->company && !constant->company->ops;
    if (!plain || !several_worker_threads()) return add_ref(constant);
    return own_copy_of(constant);
}

void release_constant_copies() {
    for (constant_copy& slot : constant_copies) {
        release_ref(slot.copy);
        slot = constant_copy{};
    }
}
