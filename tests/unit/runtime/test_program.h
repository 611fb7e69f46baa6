#pragma once
// A hand-filled program with the few companies the runtime tests need, and a List-like family of the test's own
// with the List layout (num_entries, then the entries), so the pool and copy on write are tested on their own.
#include <cstdint>
#include <cstring>

#include "model/program.h"
#include "runtime/datum.h"
#include "runtime/pool_test_hooks.h"
#include "values/list.h"

namespace runtime_test {

constexpr uint16_t NUMBER_ID = 0;   // union_type 2, no ops
constexpr uint16_t TEXT_ID = 1;     // union_type 1, no ops: len counts bytes
constexpr uint16_t LIST_ID = 2;     // the test List family
constexpr uint16_t OBJECT_ID = 3;   // a user company with rooms
constexpr uint16_t SOCKET_ID = 4;   // union_type 2 with a release hook, like a network client
constexpr int COMPANY_COUNT = 5;

// Room layout of OBJECT_ID: a 4-byte number at 0, a reference read at 4 (unaligned), a reference only written at
// 13, and an accessor room whose values are no offsets at all.
constexpr intptr_t OBJECT_FIRST_REF = 4;
constexpr intptr_t OBJECT_SECOND_REF = 13;
constexpr int32_t OBJECT_SIZE = 21;

inline list_payload* list_of(const datum* d) { return static_cast<list_payload*>(d->c.generic.data); }

inline int64_t test_list_size(const datum* d) { return list_block_bytes(d->c.generic.len); }
inline void test_list_release(datum* d) {
    for (int32_t i = 0; i < list_of(d)->num_entries; ++i) release_ref(list_of(d)->entries[i]);
}
inline void test_list_retain(datum* copy) {
    for (int32_t i = 0; i < list_of(copy)->num_entries; ++i) add_ref(list_of(copy)->entries[i]);
}
inline const datum_ops test_list_ops = {test_list_size, test_list_release, test_list_retain, false};

inline int sockets_closed = 0;
inline void test_socket_close(datum*) { sockets_closed++; }
inline const datum_ops test_socket_ops = {nullptr, test_socket_close, nullptr, false};

struct test_program {
    company companies[COMPANY_COUNT] = {};
    room object_rooms[4] = {};
    program prog = {};

    test_program() {
        const char* names[COMPANY_COUNT] = {"Number", "Text", "List", "Thing", "Socket"};
        for (int i = 0; i < COMPANY_COUNT; ++i) {
            strcpy(companies[i].name, names[i]);
            companies[i].type_id = static_cast<uint16_t>(i);
            companies[i].build_size = -1;
        }
        companies[LIST_ID].ops = &test_list_ops;
        companies[SOCKET_ID].ops = &test_socket_ops;
        object_rooms[0] = {nullptr, 0, 0, ROOM_LONG, ROOM_LONG};
        object_rooms[1] = {nullptr, OBJECT_FIRST_REF, OBJECT_FIRST_REF, ROOM_DATUM, ROOM_DATUM};
        object_rooms[2] = {nullptr, OBJECT_SECOND_REF, 0, ROOM_DATUM, ROOM_WORKER};
        object_rooms[3] = {nullptr, 0x1234, 0x5678, ROOM_WORKER, ROOM_WORKER};
        companies[OBJECT_ID].room_list = object_rooms;
        companies[OBJECT_ID].num_rooms = 4;
        companies[OBJECT_ID].room_storage = 4;
        companies[OBJECT_ID].build_size = OBJECT_SIZE;
        companies[OBJECT_ID].ops = &object_datum_ops;
        prog.companylist = companies;
        prog.num_companies = COMPANY_COUNT;
        prog.company_storage = COMPANY_COUNT;
    }
};

// Owned reference to a new number datum.
inline datum* make_number(program* prog, int32_t value) {
    datum* d = new_datum_by_id(NUMBER_ID, UNION_INTEGERS, 0, prog);
    d->c.integers.num_a = value;
    d->c.integers.num_b = 0;
    return d;
}

// Owned reference to a new text datum holding text and its terminator.
inline datum* make_text(program* prog, const char* text) {
    auto len = static_cast<int32_t>(strlen(text) + 1);
    datum* d = new_datum_by_id(TEXT_ID, UNION_GENERIC, len, prog);
    memcpy(d->c.generic.data, text, static_cast<size_t>(len));
    return d;
}

// Owned reference to a new empty list of the given capacity.
inline datum* make_list(program* prog, int32_t capacity) {
    datum* d = new_datum_by_id(LIST_ID, UNION_GENERIC, static_cast<int32_t>(list_block_bytes(capacity)), prog);
    datum_set_len(d, capacity);
    list_of(d)->num_entries = 0;
    return d;
}

// Appends entry (taken over) to a list that has room for it.
inline void list_push(datum* list, datum* entry) {
    list_payload* payload = list_of(list);
    payload->entries[payload->num_entries++] = entry;
}

inline datum* room_ref(const datum* object, intptr_t offset) {
    datum* ref;
    memcpy(&ref, static_cast<const char*>(object->c.generic.data) + offset, sizeof ref);
    return ref;
}
inline void set_room_ref(datum* object, intptr_t offset, datum* owned) {
    memcpy(static_cast<char*>(object->c.generic.data) + offset, &owned, sizeof owned);
}

// Slots in use in the chained blocks: how many datums the pool has handed out and not yet taken back.
inline int64_t live_slots() {
    datum_pool_settle();
    int64_t used = 0;
    for (datum_block* b = datum_pool_first_block(); b; b = b->next_block) used += DATUM_BLOCK_SLOTS - b->free_count;
    return used;
}

inline int32_t count_of(const datum* d) { return d->ref_count.load(std::memory_order_relaxed); }

}  // namespace runtime_test
