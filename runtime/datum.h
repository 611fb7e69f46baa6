#pragma once
// The reference-counted runtime value. Ownership rule everywhere: a datum pointer stored in a slot, a payload or a
// global holds one reference; whoever stores a pointer it did not create calls add_ref first; whoever drops one
// calls release_ref.
#include <atomic>
#include <cstdint>

#include "runtime/thread_policy.h"

struct company;
struct datum;

// Storage kinds of a datum's payload.
constexpr uint8_t UNION_GENERIC = 1;   // c.generic: a heap block owned by the datum
constexpr uint8_t UNION_INTEGERS = 2;  // c.integers: two 32-bit integers
constexpr uint8_t UNION_REAL = 3;      // c.real: a 64-bit float

// What a builtin family knows about the payload of its company's datums. A family sets its company's `ops`
// when the registry creates the company; the pool and copy on write call these instead of knowing each family.
struct datum_ops {
    // Current payload size in bytes, for families whose c.generic.len is not a byte count (List: capacity in
    // entries). Null means c.generic.len bytes.
    int64_t (*payload_size)(const datum* d);
    // Called when the last reference goes, before the heap block is freed: releases what the payload holds
    // (for union_type 2 and 3 companies too, e.g. closing a socket).
    void (*release_contents)(datum* d);
    // Called on a fresh copy after the payload bytes were copied into it (and its c.generic.len set as the
    // family reads it): takes the references that the copied bytes now hold a second time. Also called for
    // union_type 2 and 3 copies, whose payload was copied as it is.
    void (*retain_contents)(datum* copy);
    // A new heap block starts zeroed rather than unset (an object's reference rooms read as empty until set).
    bool zero_new_blocks;
};

struct datum {
    struct company* company;  // the value's company; fixed for the datum's life
    uint8_t union_type;       // UNION_GENERIC, UNION_INTEGERS or UNION_REAL
    union {
        struct {
            int32_t len;  // block length in bytes (List: capacity in entries)
            void* data;   // heap block, null when the length asked for was 0 or less
        } generic;
        struct {
            int32_t num_a;
            int32_t num_b;
        } integers;
        double real;
    } c;
    std::atomic<int32_t> ref_count;  // number of holders; 1 at creation, SHARED_FOREVER_COUNT for a value made once
};

// The count of a value that is made once and shared by every holder for as long as its program lives (small Whole
// Numbers, Yes, No): add_ref and release_ref leave it as it is, so it never reaches 1 and nobody changes the value
// in place (copy_datum copies it first). No real count comes near it: that many holders would need 8 GiB of
// pointers to one datum.
constexpr int32_t SHARED_FOREVER_COUNT = 1 << 30;

// Borrows d: true for a value made once whose count is never touched.
inline bool is_shared_forever(const datum* d) {
    return d->ref_count.load(std::memory_order_relaxed) >= SHARED_FOREVER_COUNT;
}
// Borrows the uninitialised datum d (not from the pool) and makes it a value made once of `comp` and kind
// UNION_INTEGERS holding num_a; nothing ever frees it through its count.
void make_shared_forever(datum* d, company* comp, int32_t num_a);

// The payload hooks of a company, or null (also for a null company). Every company record begins with them
// (values/company.h), so the runtime reads them without the rest of the record.
inline const datum_ops* company_payload_ops(const company* comp) {
    return comp ? *reinterpret_cast<const datum_ops* const*>(comp) : nullptr;
}

// Returns an owned datum of `comp` with ref_count 1. For UNION_GENERIC a heap block of `size` bytes (contents
// unset) is allocated, none when size <= 0. The payload of kinds 2 and 3 is left for the caller to fill.
datum* new_datum(company* comp, uint8_t union_type, int32_t size);

// Adds one reference and returns d; null gives null.
inline datum* add_ref(datum* d) {
    // a new holder got its pointer from an existing one, which keeps the datum alive meanwhile
    if (!d) return d;
    int32_t count = d->ref_count.load(std::memory_order_relaxed);
    // a value made once is read by every thread but written by none, so its cache line is never fought over
    if (count >= SHARED_FOREVER_COUNT) return d;
    if (one_thread_policy()) {
        d->ref_count.store(count + 1, std::memory_order_relaxed);
    } else {
        d->ref_count.fetch_add(1, std::memory_order_relaxed);
    }
    return d;
}
// Frees what a datum whose last reference was dropped owns, and the datum.
void destroy_released(datum* d);
// Drops one reference; the last one frees what the datum owns and the datum. Null does nothing. Never recurses
// on the C stack, however deeply values are nested.
inline void release_ref(datum* d) {
    if (!d) return;
    // The caller holds one of the references. When it is the only one, nobody else can reach d to count it up,
    // so d goes without a locked instruction; the acquire load sees what earlier holders did before their release.
    int32_t count = d->ref_count.load(std::memory_order_acquire);
    // a value made once, the most common value a program counts and compares with, is let go by one test
    if (count >= SHARED_FOREVER_COUNT) return;
    if (count == 1) {
        d->ref_count.store(0, std::memory_order_relaxed);
    } else if (one_thread_policy()) {
        d->ref_count.store(count - 1, std::memory_order_relaxed);
        return;
    } else if (d->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        // release: our uses of d happen before its destruction; acquire: the destroyer sees every other holder's
        return;
    }
    destroy_released(d);
}

// Borrows d: true when the caller's reference is the only one, so d may be changed in place (never for a value
// made once).
inline bool is_unshared(const datum* d) {
    // a count of 1 is ours alone: nobody else can take a new reference from a datum they do not hold
    return d->ref_count.load(std::memory_order_acquire) == 1;
}

// Takes over the `count` references in params[0 .. count-1] (empty ones allowed): releases them and leaves every
// slot empty. How a builtin drops its inputs when it ends without using them.
inline void release_inputs(datum** params, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        release_ref(params[i]);
        params[i] = nullptr;
    }
}

// Takes over the caller's reference to d and returns a datum the caller alone holds, whose block holds at least
// new_size bytes when new_size is not 0 (d itself when it is unshared and big enough, else a copy).
datum* copy_datum_general(datum* d, int32_t new_size);
inline datum* copy_datum(datum* d, int32_t new_size) {
    // the commonest case, a number the caller alone holds, stays as it is without a call; acquire: the releases of
    // former holders happen before the caller changes it in place. A value made once is always copied.
    if (d && new_size <= 0 && d->union_type != UNION_GENERIC && d->ref_count.load(std::memory_order_acquire) <= 1) {
        return d;
    }
    return copy_datum_general(d, new_size);
}
// Current payload size in bytes as copy on write sees it (0 for kinds 2 and 3).
int64_t datum_payload_size(const datum* d);
// Stores value into c.generic.len (after growing or shrinking a String or List in place).
void datum_set_len(datum* d, int32_t value);
// Gives the heap block of a datum the caller alone holds new_size bytes, keeping the first bytes it had; the
// block may move. c.generic.len is left for the caller to set. Growing a block step by step stays cheap because
// the heap can often extend it where it lies.
void datum_resize_block(datum* d, int32_t new_size);
// Gives the heap block of a datum the caller alone holds room for at least `needed` bytes, keeping its bytes; it
// grows by half at least, so that a block grown step by step moves only now and then. c.generic.len is left for
// the caller to set.
void datum_reserve_block(datum* d, int64_t needed);

// Ends the process with a message on standard output and HEAP_EXHAUSTED_STATUS when the heap cannot give the
// memory asked for.
[[noreturn]] void heap_exhausted();
constexpr int HEAP_EXHAUSTED_STATUS = 1;
// The same, in the form std::set_new_handler takes, so a failed new ends the run the same way.
void report_failed_allocation();

// Holds one owned reference and releases it at scope end, unless taken back with release().
struct datum_ref {
    datum* d = nullptr;
    datum_ref() = default;
    explicit datum_ref(datum* owned) : d(owned) {}
    datum_ref(const datum_ref&) = delete;
    datum_ref& operator=(const datum_ref&) = delete;
    datum_ref(datum_ref&& o) noexcept : d(o.d) { o.d = nullptr; }
    ~datum_ref() { release_ref(d); }
    datum* get() const { return d; }
    datum* release() { datum* r = d; d = nullptr; return r; }
};
