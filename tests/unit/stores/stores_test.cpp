// Transactions on global stores: building, reading with the store search, writing, commit and conflict.
#include "stores_support.h"

namespace {

// One missing store is enough to refuse the whole transaction, even though A exists. begin then
// deletes the instance and returns null, so there is nothing to end.
TEST_F(stores_fixture, a_missing_store_gives_no_transaction) {
    init_store("A");
    worker_def* def = worker("Reader", {"A", "Nope"}, {"A::x"});
    testing::internal::CaptureStdout();
    instance* inst = begin(def);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Global store Nope is not initialized\n");
    EXPECT_EQ(inst, nullptr);
}

TEST_F(stores_fixture, unnamed_read_searches_the_stores_in_order_and_keeps_the_one_found) {
    init_store("A");
    init_store("B");
    put("B", {{"n", 2}});
    worker_def* def = worker("Reader", {"A", "B"}, {"::n"});
    // The entry belongs to the worker's definition, not to an instance, so the store found by one
    // transaction is still set for the next.
    const worker_entry& e = def->implementation.body->worker_list[0];
    EXPECT_EQ(e.value_index.store, -1);
    instance* inst = begin(def);
    EXPECT_EQ(read(inst, 0), 2);
    // The number is the store's place in the uses list, here 1 for B; -1 meant not yet searched.
    EXPECT_EQ(e.value_index.store, 1);
    EXPECT_TRUE(end(inst));

    // A comes first in the uses list, so a fresh search would now find its n and read 1.
    put("A", {{"n", 1}});
    inst = begin(def);
    EXPECT_EQ(read(inst, 0), 2);  // later reads through the entry look only in B
    EXPECT_TRUE(end(inst));
}

TEST_F(stores_fixture, read_failures_name_the_variable_and_the_worker) {
    init_store("A");
    struct row {
        const char* entry;
        const char* expected;
    } rows[] = {
        {"::m", "Error: Variable m not found in any global stores used by worker Reader\n"},
        {"A::m", "Error: Global variable A::m not found in worker Reader\n"},
    };
    for (const row& r : rows) {
        worker_def* def = worker("Reader", {"A"}, {r.entry});
        instance* inst = begin(def);
        // Starting with a real datum lets the null check below show that a failed read clears the
        // slot.
        datum* v = whole(0);
        testing::internal::CaptureStdout();
        EXPECT_LT(read_global(inst, 0, &v), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.expected);
        EXPECT_EQ(v, nullptr);
        // A failed read does not spoil the transaction: with nothing written, it still commits.
        EXPECT_TRUE(end(inst));
    }
}

TEST_F(stores_fixture, a_worker_without_stores_finds_no_variable_and_cannot_write) {
    worker_def* def = worker("Lonely", {}, {"::m", "::m<<"});
    instance* inst = begin(def);
    // An empty uses list is no error when the transaction is built, unlike a named store that is
    // missing; only the reads and writes fail.
    ASSERT_NE(inst, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(read(inst, 0), -1);
    EXPECT_LT(write_global(inst, 1, whole(3)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: Variable m not found in any global stores used by worker Lonely\n"
              "Error: Worker Lonely writes global variable ::m but uses no global store\n");
    EXPECT_TRUE(end(inst));
}

TEST_F(stores_fixture, writes_are_seen_at_once_inside_and_only_after_the_commit_outside) {
    init_store("A");
    init_store("B");
    put("A", {{"n", 1}});
    worker_def* writer = worker("Writer", {"A", "B"}, {"::n<<", "A::n"});
    worker_def* reader = worker("Reader", {"A"}, {"A::n"});
    instance* w = begin(writer);
    write(w, 0, 5);  // «::n» writes to the first store of the uses list
    // Entry 1 names A::n outright, so it shows both that the unnamed write went to A and that the
    // writer sees it before the commit.
    EXPECT_EQ(read(w, 1), 5);
    // The reader must begin before the writer commits; begun later, it would see 5 instead of 1.
    instance* r = begin(reader);
    EXPECT_EQ(read(r, 0), 1);
    EXPECT_TRUE(end(w));
    EXPECT_EQ(read(r, 0), 1);  // a reader keeps its view
    EXPECT_TRUE(end(r));
    EXPECT_EQ(committed("A", "n"), 5);
    EXPECT_EQ(committed("B", "n"), -1);
}

TEST_F(stores_fixture, a_commit_after_another_commit_conflicts_and_changes_nothing) {
    init_store("A");
    init_store("B");
    put("A", {{"n", 1}});
    put("B", {{"m", 1}});
    // B stands before A in the uses list, so a commit that stored each store's changes as it went
    // through the list would have put 7 into B before it met the conflict in A.
    worker_def* incr = worker("Incr", {"B", "A"}, {"A::n", "A::n<<", "B::m<<"});
    instance* first = begin(incr);
    instance* second = begin(incr);
    // Both transactions read 1 and write 2. If the second could commit as well, one of the two
    // increments would be lost without a trace.
    write(first, 1, read(first, 0) + 1);
    write(second, 1, read(second, 0) + 1);
    write(second, 2, 7);
    EXPECT_TRUE(end(first));
    // end never retries, so the refused increment is simply dropped and n stays at 2.
    EXPECT_FALSE(end(second));
    EXPECT_EQ(committed("A", "n"), 2);
    EXPECT_EQ(committed("B", "m"), 1);  // no store of a conflicting transaction changes
}

TEST_F(stores_fixture, a_reader_never_conflicts_and_never_changes_the_store) {
    init_store("A");
    put("A", {{"n", 1}});
    datum* before = variables_of("A");
    worker_def* reader = worker("Reader", {"A"}, {"A::n"});
    instance* r = begin(reader);
    // The store moves on while the reader still holds its view with n at 1; having written
    // nothing, the reader can commit all the same.
    put("A", {{"n", 2}});
    EXPECT_EQ(read(r, 0), 1);
    EXPECT_TRUE(end(r));
    // before was borrowed and may be gone by now, so only its address is compared. The reader kept
    // the old Dictionary alive while the new one was made, so the two cannot share an address.
    EXPECT_NE(variables_of("A"), before);
    EXPECT_EQ(committed("A", "n"), 2);
}

TEST_F(stores_fixture, the_snapshot_stays_alive_until_the_transaction_ends) {
    init_store("A");
    put("A", {{"n", 1}});
    worker_def* incr = worker("Incr", {"A"}, {"A::n<<"});
    instance* late = begin(incr);
    // The worker uses one store, so entry 0 is A's. The pointer is borrowed and valid only until
    // late ends.
    datum* snapshot = own_transaction(late)->entries[0].snapshot;
    put("A", {{"n", 2}});  // the store lets go of the snapshot's Dictionary
    EXPECT_GE(snapshot->ref_count.load(), 1);
    EXPECT_EQ(static_cast<dict_data*>(snapshot->c.generic.data)->num_entries, 1);
    // the freed-and-reused address can no longer pass for the snapshot: the store holds a different datum
    EXPECT_NE(variables_of("A"), snapshot);
    // The write goes into a transaction whose snapshot is out of date, so its commit is refused
    // and the 2 put in between stays.
    write(late, 0, 9);
    EXPECT_FALSE(end(late));
    EXPECT_EQ(committed("A", "n"), 2);
}

TEST_F(stores_fixture, a_store_initialized_again_keeps_running_transactions_valid) {
    init_store("A");
    put("A", {{"n", 1}});
    worker_def* incr = worker("Incr", {"A"}, {"A::n", "A::n<<"});
    instance* inst = begin(incr);
    init_store("A");  // the registry lets go of the old store
    write(inst, 1, read(inst, 0) + 1);
    EXPECT_TRUE(end(inst));  // commits to the old store, which nobody finds any more
    // The lookup now finds the new A, which is empty, so -1 here means that the commit did not
    // reach it.
    EXPECT_EQ(committed("A", "n"), -1);
}

// A worker may have more inputs than an entry has slots (a retried transaction once lost every input past 32).
TEST_F(stores_fixture, every_input_of_a_writing_worker_is_saved_for_its_retry) {
    init_store("A");
    worker_def* writer = worker("Writer", {"A"}, {"A::n<<"});
    // The counts lie on both sides of 32 and go well past it, so a fixed limit at that size would
    // show.
    for (int32_t count : {1, 31, 32, 33, 40, 200}) {
        instance* w = begin(writer);
        std::vector<datum*> params;
        for (int32_t i = 0; i < count; ++i) params.push_back(whole(i));
        // The pointers are kept apart from the array that is passed on, so the comparison does not
        // depend on what the call does to params.
        std::vector<datum*> given = params;
        keep_saved_inputs(w, params.data(), count);
        ASSERT_EQ(own_transaction(w)->num_saved, count);
        for (int32_t i = 0; i < count; ++i) EXPECT_EQ(own_transaction(w)->saved_inputs[i], given[i]) << count << " " << i;
        // Ending the transaction does not release the saved inputs, so the test has to do it
        // before the transaction is freed.
        for (datum* d : given) release_ref(d);
        EXPECT_TRUE(end(w));
    }
}

TEST_F(stores_fixture, saved_inputs_are_kept_only_for_a_writing_worker) {
    init_store("A");
    worker_def* writer = worker("Writer", {"A"}, {"A::n<<"});
    worker_def* reader = worker("Reader", {"A"}, {"A::n"});
    datum* input = whole(4);
    instance* w = begin(writer);
    datum* params[1] = {add_ref(input)};
    keep_saved_inputs(w, params, 1);
    EXPECT_EQ(own_transaction(w)->saved_inputs[0], input);
    // One reference is the test's and the other has passed from params to the transaction.
    EXPECT_EQ(input->ref_count.load(), 2);
    instance* r = begin(reader);
    params[0] = add_ref(input);
    keep_saved_inputs(r, params, 1);
    EXPECT_EQ(own_transaction(r)->saved_inputs, nullptr);
    // The reader was given a third reference; it saves nothing for a retry, so the call must
    // release it, which brings the count back to 2.
    EXPECT_EQ(input->ref_count.load(), 2);
    release_ref(own_transaction(w)->saved_inputs[0]);
    EXPECT_TRUE(end(w));
    EXPECT_TRUE(end(r));
    EXPECT_EQ(input->ref_count.load(), 1);
    release_ref(input);
}

TEST_F(stores_fixture, a_privileged_transaction_cannot_be_overtaken) {
    init_store("A");
    init_store("B");
    put("A", {{"n", 1}});
    worker_def* incr = worker("Incr", {"A"}, {"A::n", "A::n<<"});
    worker_def* other = worker("Other", {"B"}, {"B::m<<"});
    // Passing the attempt number straight in gives the privilege at once, without running the
    // retries that lead to it.
    instance* starving = begin(incr, PRIVILEGE_AFTER_RETRIES);
    ASSERT_TRUE(own_transaction(starving)->privileged);
    instance* rival = begin(incr);
    EXPECT_FALSE(own_transaction(rival)->privileged);
    instance* elsewhere = begin(other);
    // A rival may still begin and write; it is only its commit that is refused while the
    // privileged transaction holds A.
    write(rival, 1, 100);
    write(elsewhere, 0, 3);
    EXPECT_FALSE(end(rival));     // refused while the privileged one runs
    EXPECT_TRUE(end(elsewhere));  // other stores are not held
    // This reads 1 and writes 2. The rival's 100 would show up in the result had it got through.
    write(starving, 1, read(starving, 0) + 1);
    EXPECT_TRUE(end(starving));
    EXPECT_EQ(committed("A", "n"), 2);
    // This transaction has to begin after the privileged one has ended: it needs both a fresh
    // snapshot and a store that is no longer held.
    instance* after = begin(incr);
    write(after, 1, 5);
    EXPECT_TRUE(end(after));  // the privilege ended with its transaction
    EXPECT_EQ(committed("A", "n"), 5);
}

}  // namespace
