#pragma once
// Windows with push buttons and text boxes, on the window-system thread. A window and each of its controls is
// known by a handle: a positive number never given twice in a process, so a closed window's handle never names a
// later window. Every function may be called from any thread.
#include <cstdint>
#include <string>
#include <vector>

enum class native_control_kind { button, text_box };
enum class text_box_style { plain, multiline, numeric, password, read_only };

struct native_control_spec {
    native_control_kind kind;
    std::string label;  // button: the text shown on it
    int x, y, width, height;
    text_box_style style;  // text box only
    int32_t code;          // button only: the message code its clicks carry
};

// Called on the window-system thread when a button of `window` is clicked, with the button's code.
using native_click_fn = void (*)(int32_t window, int32_t code);
// Called on the window-system thread once the user has closed `window`; data as given at creation.
using native_closed_fn = void (*)(int32_t window, void* data);

struct native_window_spec {
    std::string title;
    int width, height;
    std::vector<native_control_spec> controls;  // made in this order
    native_click_fn on_click;
    native_closed_fn on_closed;
    void* data;
};

// Makes the window and its controls without showing them, and puts each control's handle into control_handles,
// in the order of spec.controls. Returns the window's handle, 0 when the window system is not available. A window
// without a position of its own is placed a little down and right of the one made before it.
int32_t native_window_create(const native_window_spec& spec, std::vector<int32_t>& control_handles);
// Shows a window made by native_window_create; from then on it answers clicks and can be closed.
void native_window_show(int32_t window);
// Copies at most limit - 1 bytes of a control's text (a text box's contents, a button's label) into buffer, with
// a closing zero, and returns how many were copied: 0 for a handle that names no open control.
int32_t native_control_get_text(int32_t control, char* buffer, int32_t limit);
// Replaces a control's text; a handle that names no open control is ignored.
void native_control_set_text(int32_t control, const char* text);
