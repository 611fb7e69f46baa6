// The window values without a display: Window, Button and Input Box descriptions, their copies and releases, and
// Show@Window's fatal report when no display can be reached.
#include <cstdlib>
#include <cstring>

#include "builtins/dictionaries.h"
#include "builtins/window/windows.h"
#include "builtins_test_support.h"

namespace {

// Builds window values by calling the registered functions by name. Each helper hands over the
// references it is given and returns an owned value.
struct windows_test : builtin_fixture {
    void SetUp() override {
        unsetenv("DISPLAY");  // before anything asks for the window system, which then stays away
        builtin_fixture::SetUp();
    }

    // Walks the definitions and keeps the first one whose name matches exactly. A missing name is
    // recorded as a failure and gives null, since EXPECT does not end the test.
    builtin_fn function(const char* name) {
        builtin_fn found = nullptr;
        for_each_def(prog, [&](worker_def* def) {
            if (!found && std::strcmp(def->name, name) == 0) found = def->implementation.function;
        });
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    datum* new_window(datum* title) { return call1(function("New@Window"), {title, real(300), real(200)}); }
    datum* new_button(datum* label) { return call1(function("New@Button"), {label, real(80), real(30)}); }
    datum* new_box(datum* label) { return call1(function("New@Input Box"), {label, real(150), real(25)}); }
    // Uses up the caller's reference to w. The result may be the same Window or, when w is shared,
    // a copy, so callers go on with the returned value only.
    datum* add_widget(datum* w, const char* name, datum* widget, double x, double y) {
        return call1(function("Add Widget@Window"), {w, str(name), widget, real(x), real(y)});
    }
};

window_payload* window_of(datum* w) { return static_cast<window_payload*>(w->c.generic.data); }
// Buttons and Input Boxes use the same payload type; the label that is set tells them apart.
widget_payload* widget_of(datum* w) { return static_cast<widget_payload*>(w->c.generic.data); }

// Borrows dict: the value it holds for key, borrowed too (the Dictionary keeps its own reference), or null.
datum* entry(datum* dict, datum* key) {
    datum* params[2] = {add_ref(dict), key};
    // Uses up the Dictionary reference and the key, and leaves the value found in params[0] with a
    // reference of its own.
    kvl_dict_index(params, nullptr);
    release_ref(params[0]);  // the Dictionary still holds one
    return params[0];
}

TEST_F(windows_test, a_window_holds_its_title_and_gives_it_back_when_released) {
    datum* title = str("Form");
    // The test keeps one reference to the title, so the count can still be read after the Window
    // is gone: 2 while it lives, 1 afterwards.
    datum* w = new_window(add_ref(title));
    ASSERT_EQ(w->company->type_id, WINDOW_ID);
    EXPECT_EQ(window_of(w)->title, title);
    EXPECT_EQ(window_of(w)->width, 300.0);
    EXPECT_EQ(window_of(w)->height, 200.0);
    EXPECT_EQ(window_of(w)->widget_dict->company->type_id, DICTIONARY_ID);
    EXPECT_EQ(window_of(w)->id_list->company->type_id, LIST_ID);
    EXPECT_EQ(ref_count_of(title), 2);
    release_ref(w);
    EXPECT_EQ(ref_count_of(title), 1);
    release_ref(title);
}

TEST_F(windows_test, adding_to_a_shared_window_leaves_the_other_holder_unchanged) {
    datum* original = new_window(str("Form"));
    datum* button = new_button(str("Go"));
    // The extra reference makes the Window shared, so adding has to work on a copy. The copy's id
    // list and dictionaries must be separated as well; otherwise "go" would show up in the
    // original's list.
    datum* copy = add_widget(add_ref(original), "go", add_ref(button), 10, 20);
    ASSERT_NE(copy, original);
    EXPECT_EQ(list_of_datum(window_of(original)->id_list)->num_entries, 0);
    EXPECT_EQ(texts_of(window_of(copy)->id_list), std::vector<std::string>{"go"});
    // entry uses up a key reference each time, so one key serves three lookups and the test's own
    // reference is released at the end.
    datum* key = str("go");
    EXPECT_EQ(entry(window_of(copy)->widget_dict, add_ref(key)), button);
    EXPECT_EQ(entry(window_of(copy)->xpos_dict, add_ref(key))->c.real, 10.0);
    EXPECT_EQ(entry(window_of(copy)->ypos_dict, add_ref(key))->c.real, 20.0);
    release_ref(key);
    // the copy took its own reference to every part, so each Window lets go of its own
    EXPECT_EQ(ref_count_of(window_of(copy)->title), 2);
    release_ref(original);
    EXPECT_EQ(ref_count_of(window_of(copy)->title), 1);
    // One reference is the test's own and the other is held by the copy's widget dictionary.
    EXPECT_EQ(ref_count_of(button), 2);
    release_ref(copy);
    EXPECT_EQ(ref_count_of(button), 1);
    release_ref(button);
}

TEST_F(windows_test, a_name_added_twice_is_listed_twice_and_keeps_the_later_widget_and_place) {
    datum* first = new_button(str("first"));
    datum* second = new_box(str("second"));
    datum* w = add_widget(new_window(str("Form")), "x", add_ref(first), 1, 2);
    // The id list takes the name again without looking for an earlier one, while the dictionaries
    // replace the value under it. The place goes from (1, 2) to (3, 4), and the first button loses
    // the reference the dictionary had.
    w = add_widget(w, "x", add_ref(second), 3, 4);
    EXPECT_EQ(texts_of(window_of(w)->id_list), (std::vector<std::string>{"x", "x"}));
    datum* key = str("x");
    EXPECT_EQ(entry(window_of(w)->widget_dict, add_ref(key)), second);
    EXPECT_EQ(entry(window_of(w)->xpos_dict, add_ref(key))->c.real, 3.0);
    release_ref(key);
    EXPECT_EQ(ref_count_of(first), 1) << "the replaced widget is no longer held";
    release_ref(w);
    EXPECT_EQ(ref_count_of(second), 1);
    release_ref(first);
    release_ref(second);
}

TEST_F(windows_test, buttons_and_boxes_keep_their_label_in_their_own_word) {
    datum* button = new_button(str("Go"));
    EXPECT_EQ(button->company->type_id, BUTTON_ID);
    EXPECT_EQ(text_of(widget_of(button)->button_label), "Go");
    // The label word that does not apply stays null, so code can tell which kind of widget the
    // payload describes.
    EXPECT_EQ(widget_of(button)->box_label, nullptr);
    EXPECT_EQ(widget_of(button)->handler_dict->company->type_id, DICTIONARY_ID);
    datum* box = new_box(str("Name"));
    EXPECT_EQ(box->company->type_id, INPUT_BOX_ID);
    EXPECT_EQ(widget_of(box)->button_label, nullptr);
    EXPECT_EQ(text_of(widget_of(box)->box_label), "Name");
    EXPECT_EQ(widget_of(box)->box_type, 0);
    // Only a Button gets a handler dictionary, so code that reads handlers from a payload must
    // expect null here.
    EXPECT_EQ(widget_of(box)->handler_dict, nullptr);
    release_ref(button);
    release_ref(box);
}

TEST_F(windows_test, a_handler_set_on_a_shared_button_goes_to_a_copy_and_is_released_with_it) {
    // Set Handler only stores the value, so a plain String will do and its reference count shows
    // who holds it.
    datum* handler = str("stands for a Worker");
    datum* original = new_button(str("Go"));
    datum* copy = call1(function("Set Handler@Button"), {add_ref(original), str("click"), add_ref(handler)});
    ASSERT_NE(copy, original);
    datum* key = str("click");
    // The handler dictionary must be copied too; if both Buttons used the same one, the original
    // would now find the handler.
    EXPECT_EQ(entry(widget_of(original)->handler_dict, add_ref(key)), nullptr);
    EXPECT_EQ(entry(widget_of(copy)->handler_dict, add_ref(key)), handler);
    release_ref(key);
    release_ref(original);
    // The original never held the handler, so its release changes nothing: the test and the copy's
    // dictionary still hold one each.
    EXPECT_EQ(ref_count_of(handler), 2);
    release_ref(copy);
    EXPECT_EQ(ref_count_of(handler), 1);
    release_ref(handler);
}

TEST_F(windows_test, set_type_knows_four_exact_names) {
    // A name that differs in case, in a hyphen or by a trailing space is not recognised and gives
    // 0, the type a new box already has. No error is reported for it.
    const struct {
        const char* name;
        int32_t box_type;
    } cases[] = {
        {"multiline", 1}, {"numeric", 2},  {"password", 3}, {"read only", 4},
        {"Password", 0},  {"read-only", 0}, {"", 0},        {"password ", 0},
    };
    for (const auto& c : cases) {
        datum* box = call1(function("Set Type@Input Box"), {new_box(str("b")), str(c.name)});
        EXPECT_EQ(widget_of(box)->box_type, c.box_type) << c.name;
        release_ref(box);
    }
}

TEST_F(windows_test, show_without_a_display_is_a_fatal_report_that_releases_the_window) {
    datum* title = str("Nowhere");
    datum* w = new_window(add_ref(title));
    ::testing::internal::CaptureStderr();
    int32_t code = 0;
    // w is handed over here and not released again below, since Show uses up its Window on the
    // failing path too.
    std::vector<datum*> out = call(function("Show@Window"), {w, real(0), real(0)}, 1, &code);
    std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(code, 0);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(reported, "Error: Show@Window cannot show the window \"Nowhere\": no display could be opened\n");
    // The count is back to the test's own reference, which shows that the Window was really
    // released and its title with it.
    EXPECT_EQ(ref_count_of(title), 1);
    release_ref(title);
}

}  // namespace
