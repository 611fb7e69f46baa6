/*
 * Checks the List builtins for their results and for who owns what afterwards. A call uses up its
 * input references; when another holder remains, it must work on a List of its own and leave the
 * other's entries alone, whereas a sole holder can be changed in place. Most tests therefore build
 * a List, add a reference where they want a second holder, call the builtin, and then compare
 * texts, capacities and reference counts. Helpers that read a List only borrow it, so they run
 * before the release.
 */
#include <thread>

#include "builtins_test_support.h"

namespace {

using lists_test = builtin_fixture;

// For a List, len counts entry slots, used or free; the number of entries in use is num_entries in
// the payload.
int32_t capacity_of(const datum* list) { return list->c.generic.len; }

TEST_F(lists_test, new_list_is_empty_with_room_for_eight) {
    datum* list = call1(list_new, {});
    EXPECT_EQ(list->company->type_id, LIST_ID);
    EXPECT_EQ(capacity_of(list), 8);
    datum* length = call1(list_length, {list});
    EXPECT_EQ(length->c.integers.num_a, 0);
    release_ref(length);
}

TEST_F(lists_test, append_fills_in_place_then_regrows_by_one) {
    datum* list = new_list(prog);
    // Remembered as a plain address, to show below that the first eight appends do not move the
    // payload.
    const void* block = list->c.generic.data;
    for (int i = 0; i < 8; ++i) {
        list = call1(list_append, {list, whole(i)});
        EXPECT_EQ(list->c.generic.data, block) << "no allocation while a slot is free";
    }
    datum* before = list;
    // The ninth entry finds no free slot, so the capacity goes from 8 to 9, and the tenth takes it
    // to 10.
    list = call1(list_append, {list, whole(8)});
    EXPECT_EQ(list, before) << "the List datum stays the same";
    EXPECT_EQ(capacity_of(list), 9);
    list = call1(list_append, {list, whole(9)});
    EXPECT_EQ(capacity_of(list), 10);
    const list_payload* p = list_of_datum(list);
    ASSERT_EQ(p->num_entries, 10);
    // Entries must keep their order and identity through both regrowths.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p->entries[i]->c.integers.num_a, i);
    release_ref(list);
}

TEST_F(lists_test, append_to_a_shared_list_leaves_the_other_holder_unchanged) {
    datum* list = list_of({"a", "b"});
    // With two references, the append may use up only one, so the List cannot be changed in place.
    add_ref(list);
    datum* grown = call1(list_append, {list, str("c")});
    EXPECT_NE(grown, list);
    EXPECT_EQ(texts_of(grown), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(capacity_of(grown), 8) << "a shared List with a free slot keeps its capacity";
    EXPECT_EQ(texts_of(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ref_count_of(list), 1);
    // The grown List holds the same entry datums and not copies of them, so "a" has one reference
    // from each List.
    EXPECT_EQ(ref_count_of(list_of_datum(list)->entries[0]), 2);
    release_ref(grown);
    // Releasing the grown List gives back its hold on the entries but must not free them, since
    // the first List still uses them.
    EXPECT_EQ(ref_count_of(list_of_datum(list)->entries[0]), 1);
    release_ref(list);
}

// [a, b] held once, held twice, or held once and full.
enum class holding { alone, shared, full };

// Builds the same two-entry List in each way it can be held, so that one test body covers changing
// in place, copying for a second holder, and growing.
struct list_case_fixture : lists_test {
    // Points to the same datum that make returned, so a builtin that wrongly changed it in place
    // would be noticed through this pointer.
    datum* other = nullptr;  // the second holder, when shared
    datum* make(holding how) {
        datum* list = list_of({"a", "b"});
        // Makes capacity equal to the entry count, which takes the growing path without eight
        // appends.
        if (how == holding::full) datum_set_len(list, 2);  // the block has room for 8; recorded as full
        if (how == holding::shared) other = add_ref(list);
        return list;
    }
    // Does nothing unless the last make was a shared one; clearing other keeps that List from
    // being checked and released again in the next round.
    void check_other() {
        if (!other) return;
        EXPECT_EQ(texts_of(other), (std::vector<std::string>{"a", "b"}));
        release_ref(other);
        other = nullptr;
    }
};

TEST_F(list_case_fixture, insert_at_each_end_whatever_the_holding) {
    for (holding how : {holding::alone, holding::shared, holding::full}) {
        // Index 2 equals the length and is valid for an insert, where it means adding at the end.
        for (int32_t at : {0, 1, 2}) {
            datum* out = call1(list_insert, {make(how), whole(at), str("v")});
            std::vector<std::string> expected = {"a", "b"};
            expected.insert(expected.begin() + at, "v");
            EXPECT_EQ(texts_of(out), expected) << static_cast<int>(how) << " at " << at;
            // Only a lower bound, because the spare room differs between the three holdings.
            EXPECT_GE(capacity_of(out), 3);
            check_other();
            release_ref(out);
        }
    }
}

TEST_F(list_case_fixture, remove_and_set_whatever_the_holding) {
    for (holding how : {holding::alone, holding::shared, holding::full}) {
        // The builtin uses up its List, so each operation starts from a newly made one.
        datum* out = call1(list_remove, {make(how), whole(0)});
        EXPECT_EQ(texts_of(out), (std::vector<std::string>{"b"}));
        check_other();
        release_ref(out);

        out = call1(kvl_list_set, {make(how), whole(1), str("v")});
        EXPECT_EQ(texts_of(out), (std::vector<std::string>{"a", "v"}));
        check_other();
        release_ref(out);

        out = call1(list_swap, {make(how), whole(0), whole(1)});
        EXPECT_EQ(texts_of(out), (std::vector<std::string>{"b", "a"}));
        check_other();
        release_ref(out);
    }
}

TEST_F(lists_test, remove_from_a_shared_list_of_three) {
    datum* list = list_of({"a", "b", "c"});
    add_ref(list);
    datum* out = call1(list_remove, {list, whole(1)});
    EXPECT_EQ(texts_of(out), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(texts_of(list), (std::vector<std::string>{"a", "b", "c"}));
    // The shared List has 8 slots, but the separate one made for the two remaining entries has 4.
    EXPECT_EQ(capacity_of(out), 4);
    release_ref(out);
    release_ref(list);
}

TEST_F(lists_test, set_past_the_end_leaves_empty_entries_and_room_to_grow) {
    datum* list = call1(kvl_list_set, {new_list(prog), whole(5), str("v")});
    // Setting index 5 in an empty List makes 6 entries, with 0 to 4 left null. The capacity
    // becomes 9, although the 8 slots of a new List would have held them.
    EXPECT_EQ(list_of_datum(list)->num_entries, 6);
    EXPECT_EQ(capacity_of(list), 9);
    EXPECT_EQ(texts_of(list),
              (std::vector<std::string>{"<empty>", "<empty>", "<empty>", "<empty>", "<empty>", "v"}));
    release_ref(list);

    list = call1(kvl_list_set, {list_of({"a"}), whole(2), str("v")});
    EXPECT_EQ(texts_of(list), (std::vector<std::string>{"a", "<empty>", "v"}));
    // The calls below each use up one reference, so one is added before a call for as long as the
    // List is still needed.
    add_ref(list);
    datum* length = call1(list_length, {list});
    EXPECT_EQ(length->c.integers.num_a, 3);
    release_ref(length);

    add_ref(list);
    // An empty entry inside the List answers like an index outside it: nothing on the first output
    // and a no on the second.
    std::vector<datum*> at1 = call(list_index, {list, whole(1)}, 2);
    EXPECT_EQ(at1[0], nullptr);
    ASSERT_NE(at1[1], nullptr);
    EXPECT_EQ(at1[1]->company->type_id, YES_NO_ID);
    EXPECT_EQ(at1[1]->c.integers.num_a, 0);
    release_ref(at1[1]);

    add_ref(list);
    std::vector<datum*> first = call(list_first, {list}, 2);
    // First gives index 0 although the List also has an empty entry further on.
    EXPECT_EQ(first[0]->c.integers.num_a, 0);
    EXPECT_EQ(first[1], nullptr);
    // Going on from 0 skips the empty entry at 1 and gives 2. The call uses up the last reference
    // to the List as well as the index, so neither is released afterwards.
    std::vector<datum*> next = call(list_next, {list, first[0]}, 2);
    EXPECT_EQ(next[0]->c.integers.num_a, 2);
    EXPECT_EQ(next[1], nullptr);
    release_ref(next[0]);
}

TEST_F(lists_test, index_gives_no_outside_the_list) {
    // Index 2 is the length itself, the first position outside the List.
    for (int32_t at : {-1, 2, 100}) {
        datum* list = list_of({"a", "b"});
        std::vector<datum*> out = call(list_index, {list, whole(at)}, 2);
        EXPECT_EQ(out[0], nullptr);
        ASSERT_NE(out[1], nullptr) << at;
        EXPECT_EQ(out[1]->c.integers.num_a, 0);
        release_ref(out[1]);
    }
    datum* list = list_of({"a", "b"});
    std::vector<datum*> out = call(list_index, {list, whole(1)}, 2);
    EXPECT_EQ(text_of(out[0]), "b");
    EXPECT_EQ(out[1], nullptr);
    release_ref(out[0]);
}

TEST_F(lists_test, iteration_hands_the_list_on_at_the_end) {
    datum* empty = new_list(prog);
    std::vector<datum*> out = call(list_first, {empty}, 2);
    EXPECT_EQ(out[0], nullptr);
    // The List comes back on the second output with the reference that went in, so it is released
    // once.
    EXPECT_EQ(out[1], empty);
    release_ref(empty);

    datum* list = list_of({"a", "b"});
    add_ref(list);
    out = call(list_next, {list, whole(1)}, 2);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], list);
    release_ref(list);

    add_ref(list);
    // -1 stands for the place before the first entry, so the next index is 0.
    out = call(list_next, {list, whole(-1)}, 2);
    EXPECT_EQ(out[0]->c.integers.num_a, 0);
    release_ref(out[0]);
    // One more than INT32_MAX would overflow, yet the answer must be the end of the List. No
    // reference is added here because the call hands back the one it was given.
    out = call(list_next, {list, whole(INT32_MAX)}, 2);
    EXPECT_EQ(out[1], list);
    release_ref(list);
}

TEST_F(lists_test, a_list_whose_entries_are_all_empty_starts_at_its_length) {
    datum* list = call1(kvl_list_set, {new_list(prog), whole(2), str("v")});
    // After the first call the entries are null, null and "v"; setting index 2 to a null value
    // leaves three entries, none of them filled.
    datum* params[3] = {list, whole(2), nullptr};
    kvl_list_set(params, &ctx);  // an empty value: the entry becomes empty
    std::vector<datum*> out = call(list_first, {params[0]}, 2);
    // With nothing to find, First still gives an index, 3, which is the length and one past the
    // last entry.
    EXPECT_EQ(out[0]->c.integers.num_a, 3);
    release_ref(out[0]);
}

TEST_F(lists_test, indexes_outside_the_list_are_fatal_and_named) {
    // The rows sit at the edges of what is allowed: Insert accepts 2 but refuses 3, Remove refuses
    // 2, and Next refuses -2 although it accepts -1. Swap names whichever index is wrong, so 0 and
    // 2 reports 2. Setting INT32_MAX would need a length of 2147483648, which an int32_t cannot
    // hold, hence the different message.
    struct { builtin_fn fn; int32_t index, second; int32_t inputs; const char* message; } cases[] = {
        {list_insert, -1, 0, 3, "Error: Worker Insert@List was given index -1, outside the List of length 2\n"},
        {list_insert, 3, 0, 3, "Error: Worker Insert@List was given index 3, outside the List of length 2\n"},
        {list_remove, 2, 0, 2, "Error: Worker Remove@List was given index 2, outside the List of length 2\n"},
        {list_remove, -1, 0, 2, "Error: Worker Remove@List was given index -1, outside the List of length 2\n"},
        {kvl_list_set, -5, 0, 3, "Error: Worker Set@List was given index -5, outside the List of length 2\n"},
        {list_swap, 0, 2, 3, "Error: Worker Swap@List was given index 2, outside the List of length 2\n"},
        {list_swap, -1, 0, 3, "Error: Worker Swap@List was given index -1, outside the List of length 2\n"},
        {list_next, -2, 0, 2, "Error: Worker Next@List was given index -2, outside the List of length 2\n"},
        {kvl_list_set, INT32_MAX, 0, 3, "Error: Worker Set@List was given index 2147483647, too large for a List\n"},
    };
    for (const auto& c : cases) {
        datum* list = list_of({"a", "b"});
        // The third slot depends on the builtin: a second index for Swap, a value for Insert and
        // Set, and null for those with two inputs.
        datum* params[3] = {list, whole(c.index), c.inputs == 3 ? (c.fn == list_swap ? whole(c.second) : str("v"))
                                                                 : nullptr};
        ::testing::internal::CaptureStdout();
        int32_t code = c.fn(params, &ctx);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
        EXPECT_LT(code, 0);
        // On a fatal error the inputs are released and their slots cleared, so there is nothing
        // left to release here.
        for (datum* slot : params) EXPECT_EQ(slot, nullptr);
    }
}

// Every thread appends to its own reference of one List; whoever holds the List keeps exactly its entries.
TEST_F(lists_test, threads_appending_to_copies_of_one_list_leave_every_holder_intact) {
    datum* shared = list_of({"a", "b", "c"});
    constexpr int THREADS = 8;
    constexpr int APPENDS = 200;
    // One reference for each thread, added before any thread starts; the original stays with the
    // test, so the first append of a thread always finds the List shared.
    for (int t = 0; t < THREADS; ++t) add_ref(shared);
    std::vector<std::thread> threads;
    // Has its full size before the threads start, so each one writes its own element without
    // moving the others.
    std::vector<std::vector<std::string>> results(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            datum* mine = shared;
            for (int i = 0; i < APPENDS; ++i) {
                datum* params[2] = {mine, make_string("x", 1, prog)};
                list_append(params, nullptr);
                // The first append gives the thread a List of its own, and later ones must
                // continue from that and not from shared.
                mine = params[0];
            }
            // The texts are copied out before the release, since the List may be freed by it.
            results[t] = texts_of(mine);
            release_ref(mine);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(texts_of(shared), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ref_count_of(shared), 1);
    for (const auto& result : results) {
        // Three starting entries and 200 appended ones make 203; a lost or foreign append would
        // change the count.
        ASSERT_EQ(result.size(), 3u + APPENDS);
        EXPECT_EQ(result[0], "a");
        EXPECT_EQ(result[2], "c");
        EXPECT_EQ(result.back(), "x");
    }
    // A count of 1 shows that the separate Lists made by the threads have let go of "a", "b" and
    // "c" again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ref_count_of(list_of_datum(shared)->entries[i]), 1);
    release_ref(shared);
}

}  // namespace
