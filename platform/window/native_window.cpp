// Windows and controls on FLTK. Everything here runs on the window-system thread; the public functions hand their
// work to it. Widgets carry handles, not pointers, in their callback data, so a callback of a widget whose window
// is going away finds nothing instead of a freed record.
#include "platform/window/native_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Multiline_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Secret_Input.H>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/window/ui_thread.h"

namespace {

struct native_control {
    Fl_Widget* widget;
    int32_t window;      // the handle of the window it lies on
    int32_t code;        // button: the message code of its clicks
    bool is_button;
    std::string label;   // button: its text as given; the widget shows it with every "@" doubled
};

struct native_window {
    Fl_Double_Window* widget;
    native_click_fn on_click;
    native_closed_fn on_closed;
    void* data;
    std::vector<int32_t> controls;  // handles of its controls
};

// The open windows and controls by handle. Window-system thread only.
struct native_tables {
    int32_t last_handle = 0;
    int32_t windows_made = 0;  // places each new window a step from the one before
    std::unordered_map<int32_t, native_window> windows;
    std::unordered_map<int32_t, native_control> controls;
};

native_tables& tables() {
    static auto* t = new native_tables;
    return *t;
}

void* handle_data(int32_t handle) { return reinterpret_cast<void*>(static_cast<intptr_t>(handle)); }
int32_t handle_of(void* data) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(data)); }

// A label shows "@" as the start of a symbol; doubled, it is the character itself.
std::string shown_label(const std::string& text) {
    std::string shown;
    for (char c : text) {
        shown.push_back(c);
        if (c == '@') shown.push_back('@');
    }
    return shown;
}

void button_clicked(Fl_Widget*, void* data) {
    native_tables& t = tables();
    auto control = t.controls.find(handle_of(data));
    if (control == t.controls.end()) return;
    int32_t window = control->second.window;
    int32_t code = control->second.code;
    auto win = t.windows.find(window);
    if (win == t.windows.end() || !win->second.on_click) return;
    win->second.on_click(window, code);
}

// The user closed the window (the window manager's close, or Escape): it goes, and then its owner hears of it.
void window_closed_by_user(Fl_Widget* widget, void* data) {
    native_tables& t = tables();
    int32_t handle = handle_of(data);
    auto win = t.windows.find(handle);
    widget->hide();
    if (win == t.windows.end()) return;
    native_window closed = std::move(win->second);
    t.windows.erase(win);
    for (int32_t control : closed.controls) t.controls.erase(control);
    Fl::delete_widget(widget);  // deleted once this callback has returned
    if (closed.on_closed) closed.on_closed(handle, closed.data);
}

Fl_Input_* make_text_box(text_box_style style, int x, int y, int w, int h) {
    switch (style) {
        case text_box_style::multiline:
            return new Fl_Multiline_Input(x, y, w, h);
        case text_box_style::numeric:
            return new Fl_Int_Input(x, y, w, h);
        case text_box_style::password:
            return new Fl_Secret_Input(x, y, w, h);
        case text_box_style::read_only:
            return new Fl_Output(x, y, w, h);
        case text_box_style::plain:
            break;
    }
    return new Fl_Input(x, y, w, h);
}

int32_t add_control(native_tables& t, int32_t window, const native_control_spec& spec) {
    int32_t handle = ++t.last_handle;
    int w = std::max(spec.width, 0);
    int h = std::max(spec.height, 0);
    native_control control{nullptr, window, spec.code, spec.kind == native_control_kind::button, spec.label};
    if (control.is_button) {
        auto* button = new Fl_Button(spec.x, spec.y, w, h);
        button->copy_label(shown_label(spec.label).c_str());
        button->callback(button_clicked, handle_data(handle));
        control.widget = button;
    } else {
        control.widget = make_text_box(spec.style, spec.x, spec.y, w, h);
    }
    t.controls.emplace(handle, std::move(control));
    return handle;
}

int32_t make_window(const native_window_spec& spec, std::vector<int32_t>& control_handles) {
    native_tables& t = tables();
    int32_t handle = ++t.last_handle;
    int step = 24 * (t.windows_made++ % 10);
    Fl_Group::current(nullptr);  // a top-level window, whatever group a callback may have left open
    auto* widget = new Fl_Double_Window(40 + step, 40 + step, std::max(spec.width, 1), std::max(spec.height, 1));
    widget->copy_label(spec.title.c_str());
    widget->callback(window_closed_by_user, handle_data(handle));
    native_window win{widget, spec.on_click, spec.on_closed, spec.data, {}};
    for (size_t i = 0; i < spec.controls.size(); ++i) {
        control_handles[i] = add_control(t, handle, spec.controls[i]);
        win.controls.push_back(control_handles[i]);
    }
    widget->end();
    t.windows.emplace(handle, std::move(win));
    return handle;
}

}  // namespace

int32_t native_window_create(const native_window_spec& spec, std::vector<int32_t>& control_handles) {
    control_handles.assign(spec.controls.size(), 0);
    int32_t window = 0;
    if (!ui_run([&] { window = make_window(spec, control_handles); })) return 0;
    return window;
}

void native_window_show(int32_t window) {
    ui_run([&] {
        native_tables& t = tables();
        auto win = t.windows.find(window);
        if (win != t.windows.end()) win->second.widget->show();
    });
}

int32_t native_control_get_text(int32_t control, char* buffer, int32_t limit) {
    if (limit <= 0) return 0;
    buffer[0] = '\0';
    int32_t copied = 0;
    ui_run([&] {
        native_tables& t = tables();
        auto found = t.controls.find(control);
        if (found == t.controls.end()) return;
        const char* text;
        size_t length;
        if (found->second.is_button) {
            text = found->second.label.data();
            length = found->second.label.size();
        } else {
            auto* box = static_cast<Fl_Input_*>(found->second.widget);
            text = box->value();
            length = static_cast<size_t>(box->size());
        }
        copied = static_cast<int32_t>(std::min(length, static_cast<size_t>(limit - 1)));
        std::memcpy(buffer, text, static_cast<size_t>(copied));
        buffer[copied] = '\0';
    });
    return copied;
}

void native_control_set_text(int32_t control, const char* text) {
    ui_run([&] {
        native_tables& t = tables();
        auto found = t.controls.find(control);
        if (found == t.controls.end()) return;
        if (found->second.is_button) {
            found->second.label = text;
            found->second.widget->copy_label(shown_label(found->second.label).c_str());
            found->second.widget->redraw();
        } else {
            static_cast<Fl_Input_*>(found->second.widget)->value(text);
        }
    });
}
