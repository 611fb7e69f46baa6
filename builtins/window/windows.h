#pragma once
// The payloads of the window companies and the window-system side of a shown window (windowed build only).
#include <cstdint>

#include "engine/instance.h"
#include "runtime/spin_lock.h"

struct datum;
enum class text_box_style;

// Payload of a Window: a description, nothing on screen. Every reference is owned by the Window: a copy takes
// each again, the last release drops each.
struct window_payload {
    datum* title;        // String
    double width;        // pixels
    double height;
    datum* widget_dict;  // Dictionary: widget name -> widget
    datum* xpos_dict;    // Dictionary: widget name -> x, a Real Number
    datum* ypos_dict;    // Dictionary: widget name -> y, a Real Number
    datum* id_list;      // List of the widget names in the order added, repeats included
};

// Payload of a Button and of an Input Box, one shape for both; the references are owned as a Window's are.
struct widget_payload {
    datum* button_label;  // Button: its label (String); Input Box: empty
    datum* box_label;     // Input Box: its label, kept but not shown; Button: empty
    double width;
    double height;
    int32_t box_type;     // Input Box: 0 plain, 1 multiline, 2 numeric, 3 password, 4 read only
    datum* handler_dict;  // Button: Dictionary, event name -> handler Worker; Input Box: empty
};

// The pending Wait Close@Screen Window call of a Screen Window.
struct close_waiter {
    int32_t worker_num;
    instance* inst;
};

// Payload of a Screen Window: one shown window. Shared, not copied: its methods work on it in place.
struct screen_window_payload {
    spin_lock lock;          // guards waiter and open
    datum* window;           // the Window that was shown
    datum* title;            // the Window's title
    double width, height;    // copied from the Window
    double x, y;             // the position given to Show@Window; kept, not used
    close_waiter* waiter;    // the pending Wait Close call (owned), or null
    datum* handler_list;     // List of click handler Workers (or empty entries), indexed by message code
    datum* handles;          // Dictionary: widget name -> Whole Number, the control's handle
    instance host_instance;  // the calling instance of click handlers: no body, no parent, runs as Show's caller
    int16_t open;            // 1 from Show@Window until the window closed, then 0
};

// The style of text box for an Input Box's box_type.
text_box_style box_style(int32_t box_type);

// The window-system side; both run on the window-system thread, s borrowed.
// A click on the Button with message code `code`: runs its handler, if it has one, through Do@Worker with s as
// its input, the host instance calling.
void run_click_handler(datum* s, int32_t code);
// The window `window` was closed: s is closed, a waiting Wait Close call finishes with Yes, and the window's own
// reference to s is dropped.
void window_closed(datum* s, int32_t window);
