// Creating, sharing, copying and releasing datums.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/unit/runtime/test_program.h"

using namespace runtime_test;

namespace {

// Checks the reference counts, copy on write and release of datums, through a fixture that
// compares the number of live slots before and after each test. A new datum starts with one
// reference, list_push and set_room_ref hand the caller's reference to the container, and
// copy_datum uses up the reference it is given and returns one in exchange. Each test must
// therefore release exactly what it still holds, or TearDown reports the difference. The socket
// release hook is observed through the shared counter sockets_closed.
class datum_test : public ::testing::Test {
protected:
    test_program tp;
    program* prog = &tp.prog;
    // slots in use when the test began, the level TearDown expects to find again
    int64_t live_before = 0;

    // The baseline is read after the pool is initialised, so it holds for the pool the test will
    // use. The socket counter is shared between tests and has to start at 0 for each.
    void SetUp() override {
        init_datum_pool();
        sockets_closed = 0;
        live_before = live_slots();
    }
    // every test gives back what it made
    void TearDown() override { EXPECT_EQ(live_slots(), live_before); }
};

}  // namespace

// A null datum passes through add_ref and copy_datum as null, even when the copy asks for a size,
// so callers need no check of their own.
TEST_F(datum_test, null_references_are_ignored) {
    EXPECT_EQ(add_ref(nullptr), nullptr);
    release_ref(nullptr);
    EXPECT_EQ(copy_datum(nullptr, 5), nullptr);
}

// The id is an index into the program's companies. A size of 6 gives a block of that length, while
// a size of 0 leaves the data pointer null. A datum that holds integers has no block and reports a
// payload of 0.
TEST_F(datum_test, new_datum_by_id_takes_the_company_at_that_position) {
    datum* text = new_datum_by_id(TEXT_ID, UNION_GENERIC, 6, prog);
    EXPECT_EQ(text->company, &tp.companies[TEXT_ID]);
    EXPECT_EQ(text->union_type, UNION_GENERIC);
    EXPECT_EQ(text->c.generic.len, 6);
    EXPECT_NE(text->c.generic.data, nullptr);
    EXPECT_EQ(count_of(text), 1);
    datum* empty = new_datum_by_id(TEXT_ID, UNION_GENERIC, 0, prog);
    EXPECT_EQ(empty->c.generic.data, nullptr);
    EXPECT_EQ(datum_payload_size(empty), 0);
    datum* number = make_number(prog, 7);
    EXPECT_EQ(number->company, &tp.companies[NUMBER_ID]);
    EXPECT_EQ(datum_payload_size(number), 0);
    EXPECT_EQ(add_ref(number), number);
    EXPECT_EQ(count_of(number), 2);
    release_ref(number);
    EXPECT_EQ(count_of(number), 1);
    // The number went from one reference to two and back, so one release each is enough for all
    // three.
    for (datum* d : {text, empty, number}) release_ref(d);
}

TEST_F(datum_test, copy_of_an_unshared_text) {
    const struct {
        int32_t new_size;
        bool same_datum;
        int32_t len_after;
    } rows[] = {
        {0, true, 6},     // nothing asked: unchanged
        {3, true, 3},     // smaller: the block stays, its length shrinks
        {6, true, 6},     // equal
        {-4, true, 6},    // a negative size asks for nothing more
        {20, true, 20},   // larger: the block grows, keeping the text; nobody else sees the datum
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.new_size);
        datum* text = make_text(prog, "hello");
        // Taken after the text is made, so the later comparison shows whether copy_datum itself
        // used another slot.
        int64_t live = live_slots();
        datum* out = copy_datum(text, row.new_size);
        EXPECT_EQ(out == text, row.same_datum);
        EXPECT_EQ(out->c.generic.len, row.len_after);
        // The text takes 6 bytes with its terminator. A cut copy is compared only over what is
        // left, 3 bytes for a size of 3, and a grown one only over the original 6, since nothing
        // is promised here about the added bytes.
        EXPECT_EQ(memcmp(out->c.generic.data, "hello", row.len_after < 6 ? row.len_after : 6), 0);
        EXPECT_EQ(count_of(out), 1);
        EXPECT_EQ(live_slots(), live);
        release_ref(out);
    }
}

// Two references exist when the copy is asked for. copy_datum gives up one of them and returns a
// new datum with a count of 1, which leaves one on the original, so both have to be released.
TEST_F(datum_test, copy_of_a_shared_text_leaves_the_original_alone) {
    datum* text = make_text(prog, "shared");
    add_ref(text);
    datum* out = copy_datum(text, 0);
    ASSERT_NE(out, text);
    EXPECT_EQ(out->c.generic.len, 7);
    EXPECT_STREQ(static_cast<char*>(out->c.generic.data), "shared");
    EXPECT_EQ(count_of(text), 1);
    EXPECT_EQ(count_of(out), 1);
    release_ref(out);
    release_ref(text);
}

TEST_F(datum_test, copy_of_a_shared_number_copies_both_integers) {
    datum* number = make_number(prog, -5);
    number->c.integers.num_b = 9;
    add_ref(number);
    datum* out = copy_datum(number, 0);
    ASSERT_NE(out, number);
    EXPECT_EQ(out->c.integers.num_a, -5);
    EXPECT_EQ(out->c.integers.num_b, 9);
    EXPECT_EQ(count_of(number), 1);
    release_ref(out);
    release_ref(number);
}

// Copying a shared list duplicates its block but not its entries: both lists point to the same
// numbers, and each number rises from one reference to two. For a list, len is the capacity in
// entries, while the payload size is the block in bytes.
TEST_F(datum_test, copy_of_a_shared_list_takes_a_reference_to_each_entry) {
    datum* list = make_list(prog, LIST_INITIAL_CAPACITY);
    datum* entries[3];
    for (int i = 0; i < 3; ++i) {
        entries[i] = make_number(prog, i);
        list_push(list, entries[i]);
    }
    add_ref(list);
    datum* out = copy_datum(list, 0);
    ASSERT_NE(out, list);
    EXPECT_EQ(count_of(list), 1);
    EXPECT_EQ(out->c.generic.len, LIST_INITIAL_CAPACITY);
    EXPECT_EQ(datum_payload_size(out), list_block_bytes(LIST_INITIAL_CAPACITY));
    ASSERT_EQ(list_of(out)->num_entries, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list_of(out)->entries[i], entries[i]);
        EXPECT_EQ(count_of(entries[i]), 2);
    }
    // The copy holds its own references, so the entries outlive the first list, each back at a
    // count of 1.
    release_ref(list);
    for (datum* e : entries) EXPECT_EQ(count_of(e), 1);
    release_ref(out);
}

// An unshared list that has to grow becomes a new datum, unlike a text, which grows in place. The
// requested size is in bytes, here the block for four entries, yet len stays 2 until the caller
// changes it.
TEST_F(datum_test, growing_copy_of_a_list_keeps_its_capacity_until_the_caller_sets_it) {
    datum* list = make_list(prog, 2);
    list_push(list, make_number(prog, 1));
    list_push(list, make_number(prog, 2));
    datum* grown = copy_datum(list, static_cast<int32_t>(list_block_bytes(4)));
    ASSERT_NE(grown, list);
    EXPECT_EQ(grown->c.generic.len, 2);
    EXPECT_EQ(count_of(list_of(grown)->entries[0]), 1);  // the old list gave its references back
    // The larger capacity has to be recorded before the third entry is pushed, because len still
    // says the list is full at two.
    datum_set_len(grown, 4);
    list_push(grown, make_number(prog, 3));
    list_push(grown, make_number(prog, 4));
    // a size smaller than the list's block still copies the whole block, so the capacity stays true
    add_ref(grown);
    // The extra reference above forces a real copy; the requested size of 1 byte must not cut the
    // block, so all four entries arrive and each is held by both lists.
    datum* shrunk = copy_datum(grown, 1);
    EXPECT_EQ(shrunk->c.generic.len, 4);
    EXPECT_EQ(list_of(shrunk)->num_entries, 4);
    EXPECT_EQ(count_of(list_of(shrunk)->entries[3]), 2);
    release_ref(grown);
    release_ref(shrunk);
}

// The 4 passed here is a size in bytes, smaller than the block. A text would be shortened to it,
// but for a list that would lose entries, so the same datum comes back with its capacity
// unchanged.
TEST_F(datum_test, unshared_list_is_never_cut_by_a_smaller_size) {
    datum* list = make_list(prog, 4);
    datum* out = copy_datum(list, 4);
    EXPECT_EQ(out, list);
    EXPECT_EQ(out->c.generic.len, 4);
    release_ref(out);
}

TEST_F(datum_test, releasing_a_list_of_lists_frees_the_inner_lists_nobody_else_holds) {
    datum* outer = make_list(prog, 4);
    datum* kept = make_list(prog, 2);
    list_push(kept, make_text(prog, "kept"));
    for (int i = 0; i < 3; ++i) {
        datum* inner = make_list(prog, 2);
        list_push(inner, make_number(prog, i));
        list_push(inner, make_text(prog, "inner"));
        list_push(outer, inner);
    }
    // The outer list gets a reference of its own, so its release takes kept from two references to
    // one and does not free it.
    list_push(outer, add_ref(kept));
    int64_t live = live_slots();
    release_ref(outer);
    // the outer list, three inner lists and their six entries went; the kept list and its entry stayed
    EXPECT_EQ(live_slots(), live - 10);
    EXPECT_EQ(count_of(kept), 1);
    EXPECT_STREQ(static_cast<char*>(list_of(kept)->entries[0]->c.generic.data), "kept");
    release_ref(kept);
}

// Each list is the only entry of the one before, so releasing head sets off a chain of a million
// releases. One stack frame per level could exhaust the stack, so the release has to work through
// the chain iteratively. TearDown then confirms that every slot came back.
TEST_F(datum_test, releasing_a_list_nested_a_million_deep_does_not_recurse) {
    datum* head = make_list(prog, 1);
    datum* tail = head;
    for (int i = 0; i < 1000000; ++i) {
        datum* inner = make_list(prog, 1);
        list_push(tail, inner);
        tail = inner;
    }
    list_push(tail, make_number(prog, 42));
    release_ref(head);
}

// An object's block mixes plain bytes with rooms that hold references. Copying it must carry over
// the bytes and also add a reference for each room: first and second are then held by the test,
// the object and the copy, which makes 3.
TEST_F(datum_test, object_rooms_hold_their_references) {
    datum* object = new_datum_by_id(OBJECT_ID, UNION_GENERIC, OBJECT_SIZE, prog);
    // a new object's reference rooms read as empty
    EXPECT_EQ(room_ref(object, OBJECT_FIRST_REF), nullptr);
    EXPECT_EQ(room_ref(object, OBJECT_SECOND_REF), nullptr);
    datum* first = make_text(prog, "first");
    datum* second = make_text(prog, "second");
    set_room_ref(object, OBJECT_FIRST_REF, add_ref(first));
    set_room_ref(object, OBJECT_SECOND_REF, add_ref(second));
    int32_t number = 77;
    // Plain data at the start of the block, to show that the copy carries more than the reference
    // rooms.
    memcpy(object->c.generic.data, &number, sizeof number);

    // Without a second reference copy_datum could hand back the same object, and no copying of
    // rooms would be tested.
    add_ref(object);
    datum* copy = copy_datum(object, 0);
    ASSERT_NE(copy, object);
    EXPECT_EQ(room_ref(copy, OBJECT_FIRST_REF), first);
    EXPECT_EQ(room_ref(copy, OBJECT_SECOND_REF), second);
    EXPECT_EQ(count_of(first), 3);
    EXPECT_EQ(count_of(second), 3);
    EXPECT_EQ(memcmp(copy->c.generic.data, &number, sizeof number), 0);

    release_ref(object);
    release_ref(copy);
    EXPECT_EQ(count_of(first), 1);
    EXPECT_EQ(count_of(second), 1);
    release_ref(first);
    release_ref(second);
}

// The first release only lowers the count from 2 to 1, so the hook must stay silent; the second
// drops the last reference and runs it.
TEST_F(datum_test, release_hook_runs_once_for_the_last_holder) {
    datum* socket = new_datum_by_id(SOCKET_ID, UNION_INTEGERS, 0, prog);
    socket->c.integers.num_a = 12;
    add_ref(socket);
    release_ref(socket);
    EXPECT_EQ(sockets_closed, 0);
    release_ref(socket);
    EXPECT_EQ(sockets_closed, 1);
    release_ref(make_number(prog, 3));  // a number has no hook: only its slot goes back
    EXPECT_EQ(sockets_closed, 1);
}

// Each thread adds and drops a reference 20000 times on the same list. A lost update would free
// the list too early or never; the socket inside shows the outcome, as its hook must have run
// exactly once when all threads are done.
TEST_F(datum_test, counts_stay_exact_when_threads_share_a_value) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    datum* list = make_list(prog, 1);
    datum* socket = new_datum_by_id(SOCKET_ID, UNION_INTEGERS, 0, prog);
    list_push(list, socket);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Taken here and not inside the thread, because the release after the loop could otherwise
        // free the list before a thread has its own reference.
        add_ref(list);
        threads.emplace_back([list] {
            for (int i = 0; i < ROUNDS; ++i) release_ref(add_ref(list));
            release_ref(list);  // the last thread to get here frees the list and its entry
        });
    }
    release_ref(list);
    // The counter is read only after every thread has finished, since any of them may be the one
    // that frees the list.
    for (auto& th : threads) th.join();
    EXPECT_EQ(sockets_closed, 1);
}

// A value made once (a small number) is counted by nobody under either policy, so every thread may hold it, and
// copy on write gives whoever wants to change it a datum of its own.
TEST_F(datum_test, a_value_made_once_is_never_counted_and_always_copied) {
    // Lives on the stack and not in the pool, so it must never be released for real and does not
    // change the live slot count.
    datum shared_value;
    make_shared_forever(&shared_value, &tp.companies[NUMBER_ID], 7);
    datum* shared = &shared_value;
    for (bool one_thread : {true, false}) {
        set_one_thread_policy(one_thread);
        EXPECT_EQ(add_ref(shared), shared);
        add_ref(shared);
        release_ref(shared);
        release_ref(shared);
        // One release more than there were add_ref calls: a counted datum would be freed here,
        // while this one keeps its fixed count.
        release_ref(shared);
        EXPECT_EQ(count_of(shared), SHARED_FOREVER_COUNT);
        EXPECT_FALSE(is_unshared(shared));
        // The fixed count never reads as unshared, so copy_datum always makes a new datum, and
        // writing 8 to it leaves the shared 7 as it was.
        datum* mine = copy_datum(add_ref(shared), 0);
        ASSERT_NE(mine, shared);
        EXPECT_EQ(count_of(mine), 1);
        EXPECT_EQ(mine->company, shared->company);
        EXPECT_EQ(mine->c.integers.num_a, 7);
        mine->c.integers.num_a = 8;
        EXPECT_EQ(shared->c.integers.num_a, 7);
        release_ref(mine);
    }
    // The policy outlasts the loop and the test, so it is set back before several threads start
    // and before other tests run.
    set_one_thread_policy(false);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < 20000; ++i) release_ref(add_ref(shared));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count_of(shared), SHARED_FOREVER_COUNT);
}
