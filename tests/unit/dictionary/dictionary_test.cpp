// The Dictionary methods against a table of cases and against an ordered map of signed-byte keys.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "builtins/dictionaries.h"
#include "tests/unit/builtins/builtins_test_support.h"

namespace {

// Keys ordered the way the Dictionary orders them: byte by byte, each byte a signed number, a prefix first.
struct signed_byte_less {
    // std::string's own order compares bytes as unsigned, so a std::map without this comparator
    // would put byte 200 after "A"; as a signed char 200 is -56, which comes before 65.
    bool operator()(const std::string& a, const std::string& b) const {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            auto x = static_cast<signed char>(a[i]);
            auto y = static_cast<signed char>(b[i]);
            if (x != y) return x < y;
        }
        // With the shared bytes equal the shorter string is first, so "a" comes before "a\0". Two
        // equal strings give false, which std::map needs to see them as one key.
        return a.size() < b.size();
    }
};

// The helpers hide the calling convention: one params array carries the inputs in and the outputs
// back. set, remove and swap use up the Dictionary reference they are given, so a caller must go
// on with the returned pointer, as in d = set(d, ...).
struct dictionary_fixture : builtin_fixture {
    static dict_data* data(datum* dict) { return static_cast<dict_data*>(dict->c.generic.data); }

    // Takes over dict and value; returns the resulting Dictionary.
    datum* set(datum* dict, const std::string& key, datum* value) {
        datum* params[3] = {dict, str(key), value};
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_EQ(kvl_dict_set(params, nullptr), 0);
        return params[0];
    }
    datum* remove(datum* dict, const std::string& key) {
        datum* params[2] = {dict, str(key)};
        EXPECT_EQ(dict_remove(params, &ctx), 0);
        return params[0];
    }
    datum* swap(datum* dict, const std::string& a, const std::string& b) {
        datum* params[3] = {dict, str(a), str(b)};
        EXPECT_EQ(dict_swap(params, &ctx), 0);
        return params[0];
    }
    // Borrows dict. The value's number, or -1 when Index gives No.
    int32_t index(datum* dict, const std::string& key) {
        // The call uses up a reference, so it gets one of its own and the caller's stays valid.
        datum* params[2] = {add_ref(dict), str(key)};
        EXPECT_EQ(kvl_dict_index(params, &ctx), 0);
        if (!params[0]) {
            // A miss leaves output 0 empty and puts a Yes/No datum holding 0 on output 1. The -1
            // can stand for a miss because the tests here store no negative values.
            EXPECT_TRUE(params[1] && params[1]->company->type_id == YES_NO_ID && params[1]->c.integers.num_a == 0);
            release_ref(params[1]);
            return -1;
        }
        EXPECT_EQ(params[1], nullptr);
        // The number is read before the release, which may free the datum.
        int32_t v = params[0]->c.integers.num_a;
        release_ref(params[0]);
        return v;
    }
    int32_t length(datum* dict) {
        datum* params[1] = {add_ref(dict)};
        dict_length(params, &ctx);
        int32_t v = params[0]->c.integers.num_a;
        release_ref(params[0]);
        return v;
    }
    // Borrows dict. The keys in the order First and Next give them; checks that the end hands the Dictionary on.
    std::vector<std::string> keys(datum* dict) {
        std::vector<std::string> out;
        datum* params[2] = {add_ref(dict), nullptr};
        dict_first(params, &ctx);
        while (params[0]) {
            out.push_back(text_of(params[0]));
            EXPECT_LT(out.size(), 100000u);
            // The key moves to slot 1 before slot 0 is overwritten, or its reference would be
            // lost. Next then uses up both the key and a fresh reference to the Dictionary.
            params[1] = params[0];
            params[0] = add_ref(dict);
            dict_next(params, &ctx);
        }
        // This compares pointers: the end must give back the very Dictionary that was walked, not
        // a copy, along with the last reference added, which is released here.
        EXPECT_EQ(params[1], dict);
        release_ref(params[1]);
        return out;
    }
    // Borrows dict. Next@Dictionary from key: the key found, or "<none>" when the Dictionary is handed on.
    std::string next_after(datum* dict, const std::string& key) {
        datum* params[2] = {add_ref(dict), str(key)};
        dict_next(params, &ctx);
        if (!params[0]) {
            EXPECT_EQ(params[1], dict);
            release_ref(params[1]);
            return "<none>";
        }
        std::string found = text_of(params[0]);
        release_ref(params[0]);
        return found;
    }
    // Each value is the key's position in the list: {"b", "a"} stores 0 under "b" and 1 under "a".
    datum* dict_of(const std::vector<std::string>& ks) {
        datum* d = new_dictionary(prog);
        int32_t n = 0;
        for (const std::string& k : ks) d = set(d, k, whole(n++));
        return d;
    }
};

TEST_F(dictionary_fixture, new_dictionary_is_empty) {
    datum* d = new_dictionary(prog);
    EXPECT_EQ(length(d), 0);
    EXPECT_EQ(index(d, "a"), -1);
    EXPECT_TRUE(keys(d).empty());
    EXPECT_EQ(data(d)->node_storage, 24);
    release_ref(d);
}

TEST_F(dictionary_fixture, iteration_order_of_insertion_sequences) {
    // As a signed byte 200 is -56, so it sorts before "A" and would also sort before a zero byte.
    const std::string high(1, static_cast<char>(200));
    struct row {
        std::vector<std::string> inserted;
        std::vector<std::string> expected;
    } rows[] = {
        {{"b", "a"}, {"a", "b"}},
        {{"a", "b"}, {"a", "b"}},
        {{"ab", "ac"}, {"ab", "ac"}},
        {{"ab", "a", "abc"}, {"a", "ab", "abc"}},
        {{"abc", "ab", "a"}, {"a", "ab", "abc"}},
        {{"A", high}, {high, "A"}},
        {{"xA", "x" + high, "x"}, {"x", "x" + high, "xA"}},
        {{"m", "c", "x", "a", "e", "mm", "ma"}, {"a", "c", "e", "m", "ma", "mm", "x"}},
        {{std::string("a\0b", 3), "a", std::string("a\0", 2)}, {"a", std::string("a\0", 2), std::string("a\0b", 3)}},
    };
    // Rows with a zero byte give std::string an explicit length, since a plain literal would be
    // cut off at that byte.
    for (const row& r : rows) {
        datum* d = dict_of(r.inserted);
        EXPECT_EQ(keys(d), r.expected);
        EXPECT_EQ(length(d), static_cast<int32_t>(r.expected.size()));
        release_ref(d);
    }
}

TEST_F(dictionary_fixture, next_from_keys_without_a_value) {
    // "a" and "ab" are prefixes of the stored key, so Next can go on from them to "abc". "x" and
    // "abd" leave the tree and give nothing.
    datum* d = dict_of({"abc"});
    EXPECT_EQ(index(d, "ab"), -1);
    EXPECT_EQ(index(d, "abc"), 0);
    EXPECT_EQ(index(d, "abcd"), -1);
    EXPECT_EQ(next_after(d, "a"), "abc");
    EXPECT_EQ(next_after(d, "ab"), "abc");
    EXPECT_EQ(next_after(d, "abc"), "<none>");
    EXPECT_EQ(next_after(d, "x"), "<none>");
    EXPECT_EQ(next_after(d, "abd"), "<none>");
    d = set(d, "b", whole(1));
    d = set(d, "abe", whole(2));
    d = remove(d, "abe");
    EXPECT_EQ(next_after(d, "abc"), "b");
    EXPECT_EQ(next_after(d, "abe"), "b");  // the path stays after the value went
    release_ref(d);
}

TEST_F(dictionary_fixture, setting_a_key_again_replaces_and_releases_its_value) {
    datum* one = whole(1);
    // The test keeps its own reference to the value, so the datum outlives its replacement and its
    // count can still be read.
    datum* d = set(new_dictionary(prog), "x", add_ref(one));
    d = set(d, "x", whole(2));
    EXPECT_EQ(one->ref_count.load(), 1);
    EXPECT_EQ(length(d), 1);
    EXPECT_EQ(index(d, "x"), 2);
    release_ref(d);
    release_ref(one);
}

TEST_F(dictionary_fixture, removal_keeps_the_nodes_for_reuse) {
    datum* d = dict_of({"ab", "b"});
    // The count is taken before the removal; finding it unchanged after "ab" is set again shows
    // that the old path was used and no node was added.
    int32_t nodes = data(d)->num_nodes;
    d = remove(d, "ab");
    // Removing a key that was never set must succeed and change nothing: the length below drops by
    // one, not two.
    d = remove(d, "zz");
    EXPECT_EQ(length(d), 1);
    EXPECT_EQ(keys(d), std::vector<std::string>{"b"});
    d = set(d, "ab", whole(7));
    EXPECT_EQ(data(d)->num_nodes, nodes);
    EXPECT_EQ(index(d, "ab"), 7);
    release_ref(d);
}

TEST_F(dictionary_fixture, swap_exchanges_only_when_both_keys_hold_values) {
    datum* d = dict_of({"a", "b"});
    // First the second key is missing, then the first; "ab" begins with a stored key but holds no
    // value itself.
    d = swap(d, "a", "zz");
    d = swap(d, "ab", "b");
    EXPECT_EQ(index(d, "a"), 0);
    EXPECT_EQ(index(d, "b"), 1);
    d = swap(d, "a", "b");
    EXPECT_EQ(index(d, "a"), 1);
    EXPECT_EQ(index(d, "b"), 0);
    release_ref(d);
}

TEST_F(dictionary_fixture, changing_a_shared_dictionary_leaves_the_other_holder_unchanged) {
    datum* original = dict_of({"a", "b"});
    // The added reference makes the Dictionary shared, so Set has to work on a copy. It also gives
    // up that reference, which is why the original's count is back to 1 below.
    datum* changed = set(add_ref(original), "a", whole(9));
    changed = set(changed, "c", whole(3));
    changed = remove(changed, "b");
    // Before the swap "a" holds 9 and "c" holds 3, so "a" ends up with 3.
    changed = swap(changed, "a", "c");
    EXPECT_NE(changed, original);
    EXPECT_EQ(original->ref_count.load(), 1);
    EXPECT_EQ(keys(original), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(index(original, "a"), 0);
    EXPECT_EQ(index(original, "b"), 1);
    EXPECT_EQ(keys(changed), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(index(changed, "a"), 3);
    // a value both Dictionaries hold is released only by the last of them
    datum* shared_value = whole(5);
    original = set(original, "v", add_ref(shared_value));
    // The copy adds a third reference to the value, beside the test's and the original's.
    // Releasing the original leaves 2, and releasing the copy leaves 1.
    datum* copy = set(add_ref(original), "w", whole(6));
    release_ref(original);
    EXPECT_EQ(shared_value->ref_count.load(), 2);
    release_ref(copy);
    EXPECT_EQ(shared_value->ref_count.load(), 1);
    release_ref(shared_value);
    release_ref(changed);
}

TEST_F(dictionary_fixture, node_array_growth) {
    datum* d = set(new_dictionary(prog), std::string(30, 'k'), whole(1));
    EXPECT_EQ(data(d)->node_storage, 121);
    EXPECT_EQ(data(d)->num_nodes, 30);
    release_ref(d);

    d = set(new_dictionary(prog), "abc", whole(1));
    EXPECT_EQ(data(d)->node_storage, 24);
    // This key shares no first byte with "abc", so all its bytes need new nodes: 3 + 30 = 33, more
    // than the 24 there is room for. Half again 33 is 49.5, cut to 49.
    d = set(d, "b" + std::string(29, 'z'), whole(2));  // 30 new nodes behind the 3: half again 33
    EXPECT_EQ(data(d)->node_storage, 49);
    EXPECT_EQ(data(d)->num_nodes, 33);
    // The block's length covers the whole node array, the 16 spare nodes included, not just the 33
    // in use.
    EXPECT_EQ(d->c.generic.len, static_cast<int32_t>(sizeof(dict_data) + 49 * sizeof(ternary_node)));
    EXPECT_EQ(index(d, "abc"), 1);
    EXPECT_EQ(index(d, "b" + std::string(29, 'z')), 2);
    release_ref(d);
}

// A key needs a node per byte; a key the block cannot hold is refused before any byte of it is read, the
// Dictionary stays as it was, and Set@Dictionary leaves no output.
TEST_F(dictionary_fixture, a_key_whose_nodes_the_block_cannot_hold_is_refused) {
    // The division rounds down, giving the largest number of nodes that fits with the header in a
    // block whose length is an int32_t.
    constexpr int64_t MAX_NODES = (INT32_MAX - static_cast<int64_t>(sizeof(dict_data))) / sizeof(ternary_node);
    for (bool empty_tree : {true, false}) {
        datum* d = empty_tree ? new_dictionary(prog) : set(new_dictionary(prog), "abc", whole(1));
        datum* key = str("z");
        // A datum's length is one more than its key's byte count, so MAX_NODES + 2 here appears as
        // MAX_NODES + 1 in the message.
        datum_set_len(key, static_cast<int32_t>(MAX_NODES + 2));  // says it holds MAX_NODES + 1 bytes
        datum* value = whole(2);
        datum* params[3] = {d, key, value};
        ::testing::internal::CaptureStdout();
        EXPECT_LT(kvl_dict_set(params, nullptr), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Error: A Dictionary cannot take a key of " + std::to_string(MAX_NODES + 1) +
                      " bytes: its nodes would need more than the 2147483647 bytes its block can hold\n");
        // The rest of the loop goes on using d, so a different pointer here ends the test. The
        // empty slots after it show that key and value are used up even when the key is refused.
        ASSERT_EQ(params[0], d);
        EXPECT_EQ(params[1], nullptr);
        EXPECT_EQ(params[2], nullptr);
        EXPECT_EQ(length(d), empty_tree ? 0 : 1);
        if (!empty_tree) {
            EXPECT_EQ(index(d, "abc"), 1);
        }

        // d is handed over without an added reference. dict_set must use it up along with the key
        // and the value, so nothing is released afterwards.
        datum* builtin_params[3] = {d, str("z"), whole(3)};
        datum_set_len(builtin_params[1], static_cast<int32_t>(MAX_NODES + 2));
        ::testing::internal::CaptureStdout();
        EXPECT_LT(dict_set(builtin_params, &ctx), 0);
        ::testing::internal::GetCapturedStdout();
        for (datum* slot : builtin_params) EXPECT_EQ(slot, nullptr);
    }
}

TEST_F(dictionary_fixture, empty_key_is_a_key_of_its_own) {
    // Here the empty key goes into a Dictionary that has no nodes yet; the second half sets it
    // when other keys are already there.
    datum* first = set(new_dictionary(prog), "", whole(1));
    first = set(first, "q", whole(2));
    EXPECT_EQ(length(first), 2);
    EXPECT_EQ(keys(first), (std::vector<std::string>{"", "q"}));
    release_ref(first);

    datum* d = dict_of({"b", "a"});
    EXPECT_EQ(index(d, ""), -1);
    EXPECT_EQ(next_after(d, ""), "a");
    d = set(d, "", whole(5));
    EXPECT_EQ(length(d), 3);
    EXPECT_EQ(index(d, ""), 5);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"", "a", "b"}));
    // The empty key holds 5 and "b" holds 0, the first position in dict_of's list, so the two
    // numbers change places.
    d = swap(d, "", "b");
    EXPECT_EQ(index(d, ""), 0);
    EXPECT_EQ(index(d, "b"), 5);
    d = remove(d, "");
    EXPECT_EQ(length(d), 2);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"a", "b"}));
    release_ref(d);
}

// Random sets, removals and swaps on keys of a small signed-byte alphabet, checked against an ordered map.
TEST_F(dictionary_fixture, agrees_with_an_ordered_map) {
    // The fixed seed makes each run repeat the same steps, so a failure can be reproduced.
    std::mt19937 rng(12345);
    const char alphabet[] = {'a', 'b', 'c', static_cast<char>(200), static_cast<char>(130), '\0'};
    auto random_key = [&] {
        // Lengths run from 0 to 4, so the empty key takes part and short keys come up again often
        // enough to be replaced, removed and swapped.
        std::string k(rng() % 5, ' ');
        for (char& c : k) c = alphabet[rng() % sizeof alphabet];
        return k;
    };
    std::map<std::string, int32_t, signed_byte_less> expected;
    // Removal does not shorten this list, because a removed key's path stays in the tree and Next
    // can still start from it.
    std::vector<std::string> ever_set;  // keys whose paths the tree holds, values or not
    datum* d = new_dictionary(prog);
    for (int32_t step = 0; step < 3000; ++step) {
        std::string k = random_key();
        switch (rng() % 4) {
            case 0:
            case 1:
                d = set(d, k, whole(step));
                expected[k] = step;
                ever_set.push_back(k);
                break;
            case 2:
                d = remove(d, k);
                expected.erase(k);
                break;
            default: {
                std::string k2 = random_key();
                d = swap(d, k, k2);
                // Both keys are looked up first, because operator[] would insert a missing one
                // with 0, while the Dictionary's swap leaves it absent.
                if (expected.count(k) && expected.count(k2)) std::swap(expected[k], expected[k2]);
            }
        }
        // The full comparison is slow, so it runs at every hundredth step and once more after the
        // last.
        if (step % 100 == 0 || step == 2999) {
            std::vector<std::string> want;
            for (const auto& [key, value] : expected) {
                want.push_back(key);
                ASSERT_EQ(index(d, key), value);
            }
            ASSERT_EQ(keys(d), want);
            ASSERT_EQ(length(d), static_cast<int32_t>(want.size()));
            // Next from any key: the smallest later key with a value, when the key lies on a path of the tree
            for (int32_t probe = 0; probe < 20; ++probe) {
                std::string k2 = random_key();
                bool on_path = k2.empty();
                // This asks whether the probe is a prefix of a key once set: after "abc", the
                // probe "ab" is on a path and "b" is not. The empty key counts as on a path even
                // before anything is set.
                for (const std::string& e : ever_set) on_path = on_path || e.compare(0, k2.size(), k2) == 0;
                // upper_bound skips the probe itself, as Next must give a strictly later key even
                // when the probe holds a value.
                auto after = expected.upper_bound(k2);
                std::string want_next = on_path && after != expected.end() ? after->first : "<none>";
                ASSERT_EQ(next_after(d, k2), want_next);
            }
        }
    }
    release_ref(d);
}

}  // namespace
