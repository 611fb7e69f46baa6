// Datums: creation, reference counting, release without recursion, and copy on write. What a payload holds (a
// builtin family's, or the rooms of an object of a user company) is handled through its company's datum_ops.
#include "runtime/datum.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <vector>

#include "runtime/pool.h"

namespace {

const datum_ops* ops_of(const datum* d) { return company_payload_ops(d->company); }

// False for families such as List whose c.generic.len counts entries, not bytes.
bool len_counts_bytes(const datum* d) {
    const datum_ops* ops = ops_of(d);
    return !(ops && ops->payload_size);
}

// A block of plain bytes (a String): nothing in it is counted or must read as zero, so a larger block for the one
// holder is the same block grown, with the bytes kept, just as a copy would have them.
bool grows_in_place(const datum* d) { return d->union_type == UNION_GENERIC && !ops_of(d); }

bool zeroes_new_blocks(const company* comp) {
    const datum_ops* ops = company_payload_ops(comp);
    return ops && ops->zero_new_blocks;
}

// Frees what a datum whose count reached 0 owns, and its slot. Children it releases are only queued.
void destroy(datum* d) {
    const datum_ops* ops = ops_of(d);
    if (ops && ops->release_contents) ops->release_contents(d);
    if (d->union_type == UNION_GENERIC) free(d->c.generic.data);
    datum_free(d);
}

// Datums of this thread whose count reached 0 while a release was already running here. The outermost
// release_ref empties it, so nested values are freed in a loop rather than by recursion.
struct release_worklist {
    bool active = false;
    std::vector<datum*> pending;
};
thread_local release_worklist release_work;

constexpr size_t WORKLIST_KEPT_CAPACITY = 1 << 16;

void destroy_with_children(datum* d) {
    release_worklist& work = release_work;
    work.active = true;
    destroy(d);
    while (!work.pending.empty()) {
        datum* next = work.pending.back();
        work.pending.pop_back();
        destroy(next);
    }
    work.active = false;
    // one very wide value should not pin its worklist's memory for the life of the thread
    if (work.pending.capacity() > WORKLIST_KEPT_CAPACITY) work.pending = std::vector<datum*>();
}

// A new datum that holds a private copy of d's payload, at least `n` bytes when n is not 0. Borrows d; returns
// an owned reference.
datum* make_copy(datum* d, int32_t n, int64_t current) {
    if (d->union_type != UNION_GENERIC) {
        datum* copy = new_datum(d->company, d->union_type, 0);
        copy->c = d->c;
        const datum_ops* ops = ops_of(d);
        if (ops && ops->retain_contents) ops->retain_contents(copy);
        return copy;
    }
    int64_t size = n == 0 ? current : n;
    // a block whose len is not a byte count (a List) keeps its whole payload, or its len would lie about it
    if (!len_counts_bytes(d)) size = std::max(size, current);
    if (size > INT32_MAX) heap_exhausted();
    datum* copy = new_datum(d->company, UNION_GENERIC, static_cast<int32_t>(size));
    int64_t copied = std::min(current, size);
    if (copied > 0 && d->c.generic.data) memcpy(copy->c.generic.data, d->c.generic.data, static_cast<size_t>(copied));
    if (!len_counts_bytes(d)) copy->c.generic.len = d->c.generic.len;
    const datum_ops* ops = ops_of(d);
    if (ops && ops->retain_contents) ops->retain_contents(copy);
    return copy;
}

}  // namespace

datum* new_datum(company* comp, uint8_t union_type, int32_t size) {
    datum* d = ::new (datum_alloc()) datum;
    d->company = comp;
    d->union_type = union_type;
    d->c = {};
    if (union_type == UNION_GENERIC) {
        d->c.generic.len = size;
        if (size > 0) {
            // an object's reference rooms must read as empty until they are set
            auto bytes = static_cast<size_t>(size);
            d->c.generic.data = zeroes_new_blocks(comp) ? calloc(1, bytes) : malloc(bytes);
            if (!d->c.generic.data) heap_exhausted();
        }
    }
    d->ref_count.store(1, std::memory_order_relaxed);
    return d;
}

void make_shared_forever(datum* d, company* comp, int32_t num_a) {
    ::new (d) datum;
    d->company = comp;
    d->union_type = UNION_INTEGERS;
    d->c = {};
    d->c.integers.num_a = num_a;
    d->ref_count.store(SHARED_FOREVER_COUNT, std::memory_order_relaxed);
}

void destroy_released(datum* d) {
    if (release_work.active) {
        release_work.pending.push_back(d);
        return;
    }
    destroy_with_children(d);
}

int64_t datum_payload_size(const datum* d) {
    if (d->union_type != UNION_GENERIC) return 0;
    const datum_ops* ops = ops_of(d);
    if (ops && ops->payload_size) return ops->payload_size(d);
    return d->c.generic.len;
}

datum* copy_datum_general(datum* d, int32_t new_size) {
    if (!d) return nullptr;
    // a negative size asks for nothing more than the current payload
    if (new_size < 0) new_size = 0;
    // acquire: the releases of former holders happen before we change the datum in place
    int32_t holders = d->ref_count.load(std::memory_order_acquire);
    int64_t current = datum_payload_size(d);
    if (holders <= 1 && new_size <= current) {
        // the block stays; only its recorded length shrinks
        if (new_size != 0 && d->union_type == UNION_GENERIC && len_counts_bytes(d)) d->c.generic.len = new_size;
        return d;
    }
    if (holders <= 1 && grows_in_place(d)) {
        // a text grown a little at each step of a loop is then moved only now and then, not copied at every step
        datum_reserve_block(d, new_size);
        d->c.generic.len = new_size;
        return d;
    }
    datum* copy = make_copy(d, new_size, current);
    release_ref(d);
    return copy;
}

void datum_set_len(datum* d, int32_t value) { d->c.generic.len = value; }

void datum_reserve_block(datum* d, int64_t needed) {
    void* block = d->c.generic.data;
    // the heap's own size of the block: what an earlier reserve asked for, or more
    size_t has = block ? malloc_usable_size(block) : 0;
    if (needed <= static_cast<int64_t>(has)) return;
    size_t grown = std::max(static_cast<size_t>(needed), has + has / 2);
    void* moved = realloc(block, grown);
    // the room to spare is only a saving: a heap that cannot give it may still give what is needed
    if (!moved && grown > static_cast<size_t>(needed)) moved = realloc(block, static_cast<size_t>(needed));
    if (!moved) heap_exhausted();
    block = moved;
    d->c.generic.data = block;
}

void datum_resize_block(datum* d, int32_t new_size) {
    if (new_size <= 0) {
        free(d->c.generic.data);
        d->c.generic.data = nullptr;
        return;
    }
    void* block = realloc(d->c.generic.data, static_cast<size_t>(new_size));
    if (!block) heap_exhausted();
    d->c.generic.data = block;
}
