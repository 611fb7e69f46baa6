// Reading and writing rooms of user objects and of builtin values, by index and by name.
#include <cstring>

#include "builtins/lists.h"
#include "engine/rooms.h"
#include "stores_support.h"

namespace {

// The fixture adds one company with a room of each kind a parser can make, and helpers that fix
// who owns what. The engine calls take their arguments from a params array and leave the result in
// params[0], so set uses up the object it is given, while get works on an extra reference and
// leaves the caller's alone.
struct rooms_fixture : stores_fixture {
    instance inst{};
    company* account = nullptr;

    void SetUp() override {
        // The base must run first: it creates prog, which create_company needs, and fills in host,
        // which inst points to.
        stores_fixture::SetUp();
        inst.def = &host;
        // the rooms the company parser makes: Byte, Word, Long and reference rooms packed one after another
        account = create_company(prog, "Account", 0, 0, 1);
        // The offsets of -1 leave the placing to add_comp_room, which also keeps build_size in
        // step; builtin_room_types below gives fixed offsets and has to set the size itself.
        add_comp_room(account, "Flags", -1, -1, ROOM_BYTE, ROOM_BYTE);
        add_comp_room(account, "Small", -1, -1, ROOM_WORD, ROOM_WORD);
        add_comp_room(account, "Total", -1, -1, ROOM_LONG, ROOM_LONG);
        add_comp_room(account, "Owner", -1, -1, ROOM_DATUM, ROOM_DATUM);
    }
    datum* build(company* comp) {
        datum* object = new_datum(comp, UNION_GENERIC, comp->build_size);
        // The bytes must be zero before the first use: a reference room then starts as null, so
        // the first write to it finds no stray pointer to release.
        std::memset(object->c.generic.data, 0, static_cast<size_t>(comp->build_size));
        return object;
    }
    // Takes over object and value; returns the changed object (or null).
    datum* set(datum* object, const char* room_name, datum* value, int32_t* code = nullptr) {
        datum* params[2] = {object, value};
        int32_t rc = set_comp_room_by_name(params, room_name, 0, &inst);
        if (code) *code = rc;
        // The value slot has to be empty after failed writes too, so callers of set never release
        // the value they passed.
        EXPECT_EQ(params[1], nullptr);
        return params[0];
    }
    // Borrows object; returns the room's value (owned, or null).
    datum* get(datum* object, const char* room_name, int32_t* code = nullptr) {
        // The call uses up the reference in params[0] and puts the room's value there; without the
        // added one, each read would cost the caller its object.
        datum* params[1] = {add_ref(object)};
        int32_t rc = get_comp_room_by_name(params, room_name, 0, &inst);
        if (code) *code = rc;
        return params[0];
    }
    int32_t get_whole(datum* object, const char* room_name) {
        datum* v = get(object, room_name);
        EXPECT_TRUE(v && v->company->type_id == WHOLE_NUMBER_ID);
        // EXPECT_TRUE does not end the test, so a null value still has to be guarded against here.
        int32_t n = v ? v->c.integers.num_a : 0;
        release_ref(v);
        return n;
    }
};

// Each room keeps as many low bits as it has and reads them back with a sign. In a Byte room 300 =
// 256 + 44 gives 44, and 128 gives -128; in a Word room 70000 - 65536 gives 4464. The smallest
// Long is written as -2147483647 - 1 because 2147483648 alone does not fit an int.
TEST_F(rooms_fixture, integer_rooms_keep_the_low_bits_as_signed_numbers) {
    struct row {
        const char* room;
        int32_t written;
        int32_t read;
    } rows[] = {
        {"Flags", 300, 44},  {"Flags", -1, -1},     {"Flags", 128, -128},
        {"Small", 70000, 4464}, {"Small", -32768, -32768},
        {"Total", -2147483647 - 1, -2147483647 - 1}, {"Total", 123456789, 123456789},
    };
    datum* object = build(account);
    for (const row& r : rows) {
        object = set(object, r.room, whole(r.written));
        EXPECT_EQ(get_whole(object, r.room), r.read) << r.room << " " << r.written;
    }
    // neighbours packed without gaps are left alone
    object = set(object, "Flags", whole(7));
    object = set(object, "Small", whole(-2));
    object = set(object, "Total", whole(99));
    // The rooms are read only after all three writes, so a later write that reached back into an
    // earlier room would show here.
    EXPECT_EQ(get_whole(object, "Flags"), 7);
    EXPECT_EQ(get_whole(object, "Small"), -2);
    EXPECT_EQ(get_whole(object, "Total"), 99);
    release_ref(object);
}

TEST_F(rooms_fixture, reference_rooms_hold_their_value_and_release_the_one_replaced) {
    datum* object = build(account);
    // A room never written reads as null, thanks to the zeroed bytes.
    EXPECT_EQ(get(object, "Owner"), nullptr);
    datum* first = str("Ann");
    object = set(object, "Owner", add_ref(first));
    // One reference belongs to the test and one to the room.
    EXPECT_EQ(first->ref_count.load(), 2);
    datum* got = get(object, "Owner");
    EXPECT_EQ(got, first);
    // The read handed out a reference of its own to the same datum; it must go before the count is
    // checked again.
    release_ref(got);
    object = set(object, "Owner", str("Bo"));
    // Replacing the value gave up the room's reference, so the count falls from 2 to 1 and only
    // the test's is left.
    EXPECT_EQ(first->ref_count.load(), 1);
    release_ref(first);
    release_ref(object);
}

TEST_F(rooms_fixture, writing_a_shared_object_leaves_the_other_holder_unchanged) {
    datum* original = build(account);
    original = set(original, "Total", whole(5));
    original = set(original, "Owner", str("Ann"));
    // The extra reference makes the object shared, so the write has to work on a copy. It also
    // uses up that reference, which is why original is back at a count of 1 below.
    datum* changed = set(add_ref(original), "Total", whole(6));
    // The copy starts with the same Owner as the original. Replacing it must release only the
    // copy's hold on that text, or the original would be left pointing at a freed one.
    changed = set(changed, "Owner", str("Cy"));
    EXPECT_NE(changed, original);
    EXPECT_EQ(original->ref_count.load(), 1);
    EXPECT_EQ(get_whole(original, "Total"), 5);
    EXPECT_EQ(get_whole(changed, "Total"), 6);
    datum* owner = get(original, "Owner");
    EXPECT_EQ(std::string(static_cast<const char*>(owner->c.generic.data)), "Ann");
    release_ref(owner);
    release_ref(original);
    release_ref(changed);
}

TEST_F(rooms_fixture, list_length_is_read_only) {
    datum* params[2] = {new_list(prog), whole(1)};
    list_append(params, nullptr);
    // Each append uses up the value slot, so it is filled again, while params[0] carries the list
    // from one call to the next.
    params[1] = whole(2);
    list_append(params, nullptr);
    datum* list = params[0];
    EXPECT_EQ(get_whole(list, "Length"), 2);
    testing::internal::CaptureStdout();
    // Starting at 1 shows that the 0 checked below came from the call. A room that cannot be
    // written gives null and a message but code 0, unlike a missing room, whose code is negative.
    int32_t code = 1;
    EXPECT_EQ(set(add_ref(list), "Length", whole(9), &code), nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unimplemented company room type\n\n");
    EXPECT_EQ(get_whole(list, "Length"), 2);
    release_ref(list);
}

TEST_F(rooms_fixture, a_room_the_company_lacks_stops_the_run_with_both_names) {
    datum* object = build(account);
    int32_t code = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get(object, "Balance", &code), nullptr);
    EXPECT_LT(code, 0);
    EXPECT_EQ(set(add_ref(object), "Balance", whole(1), &code), nullptr);
    EXPECT_LT(code, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: Company Account has no room named Balance\n"
              "Error: Company Account has no room named Balance\n");
    // A count of 1 shows that both failing calls released the reference they were given.
    EXPECT_EQ(object->ref_count.load(), 1);
    release_ref(object);
}

// Rooms that builtin code declares with fixed offsets: floats, texts in the object and texts it points to.
TEST_F(rooms_fixture, builtin_room_types) {
    company* gadget = create_company(prog, "Gadget", 0, 0, 1);
    static const char pointed_text[] = "far";
    // The first byte is the length, so only "ok" belongs to the text and the x must not be read.
    static const unsigned char pointed_counted[] = {2, 'o', 'k', 'x'};
    // The offsets leave no gaps: a 4-byte float at 0, a double at 4, 8 bytes for Label at 12, 6
    // for Tag at 20, and 8-byte pointers at 26 and 34, which end at 42, the build_size set below.
    add_comp_room(gadget, "Ratio", 0, 0, ROOM_SINGLE, ROOM_SINGLE);
    add_comp_room(gadget, "Exact", 4, 4, ROOM_DOUBLE, ROOM_DOUBLE);
    add_comp_room(gadget, "Label", 0, 12, ROOM_NONE, ROOM_CSTRING);
    add_comp_room(gadget, "Tag", 0, 20, ROOM_NONE, ROOM_PSTRING);
    add_comp_room(gadget, "Far", 0, 26, ROOM_NONE, ROOM_CSTRING_PTR);
    add_comp_room(gadget, "FarTag", 0, 34, ROOM_NONE, ROOM_PSTRING_PTR);
    add_comp_room(gadget, "Odd", 0, 0, ROOM_UNIMPLEMENTED, ROOM_UNIMPLEMENTED);
    gadget->build_size = 42;
    datum* object = build(gadget);
    char* bytes = static_cast<char*>(object->c.generic.data);
    std::memcpy(bytes + 12, "name", 5);
    // The literal is split because a to f are hex digits and would otherwise join the escape. The
    // d is copied too, to show that the count ends the text.
    std::memcpy(bytes + 20, "\x03" "abcdef", 5);  // counted text of 3 bytes, then more room bytes
    const char* far = pointed_text;
    // The pointer itself is copied, not the text, and with memcpy because offset 26 is not aligned
    // for a pointer.
    std::memcpy(bytes + 26, &far, sizeof far);
    const unsigned char* far_tag = pointed_counted;
    std::memcpy(bytes + 34, &far_tag, sizeof far_tag);

    datum* real_value = new_datum_by_id(REAL_NUMBER_ID, UNION_REAL, 0, prog);
    real_value->c.real = 0.1;
    // The same number goes into two rooms, so the first write gets an added reference and the
    // second uses up the last one.
    object = set(object, "Ratio", add_ref(real_value));
    object = set(object, "Exact", real_value);
    datum* ratio = get(object, "Ratio");
    datum* exact = get(object, "Exact");
    // 0.1 has no exact float form, so the Single room gives back the rounded float widened to
    // double, while the Double room returns 0.1 unchanged.
    EXPECT_EQ(ratio->c.real, static_cast<double>(0.1f));
    EXPECT_EQ(exact->c.real, 0.1);
    release_ref(ratio);
    release_ref(exact);

    struct row {
        const char* room;
        std::string text;
    } rows[] = {{"Label", "name"}, {"Tag", "abc"}, {"Far", "far"}, {"FarTag", "ok"}};
    for (const row& r : rows) {
        datum* s = get(object, r.room);
        ASSERT_NE(s, nullptr) << r.room;
        // len counts the closing zero, so len - 1 is the text's length; comparing by length also
        // catches bytes read past the end.
        EXPECT_EQ(std::string(static_cast<const char*>(s->c.generic.data),
                              static_cast<size_t>(s->c.generic.len - 1)), r.text) << r.room;
        release_ref(s);
    }
    testing::internal::CaptureStdout();
    // Odd has a type that can be neither read nor written, and Label can be read but has ROOM_NONE
    // for writing; both end in the same message and a null.
    EXPECT_EQ(get(object, "Odd"), nullptr);
    EXPECT_EQ(set(add_ref(object), "Label", str("x")), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unimplemented company room type\n\nunimplemented company room type\n\n");
    release_ref(object);
}

}  // namespace
