// Windows and widgets (windowed build only). A Window, a Button and an Input Box are plain descriptions; showing a
// Window makes the real window through platform/window and gives a Screen Window, which the program uses to read
// and set the controls' texts and to wait for the window's close. Clicks and closes arrive on the window-system
// thread, which plays the part of each window's own thread.
#include "builtins/window/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/dictionaries.h"
#include "builtins/family.h"
#include "builtins/lists.h"
#include "builtins/reflection.h"
#include "builtins/strings.h"
#include "engine/exec_context.h"
#include "engine/host_instance.h"
#include "engine/instance.h"
#include "engine/scheduler.h"
#include "model/program.h"
#include "platform/window/native_window.h"
#include "platform/window/ui_thread.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/scalar.h"
#include "values/string.h"

// The windows on screen: each entry holds the Screen Window of one open window and the reference that the window
// itself holds on it, from Show@Window until the window's close, when the entry goes.
struct window_table_entry {
    int32_t window;  // the window's handle
    datum* screen;   // its Screen Window (one reference)
};
struct window_table_record {
    window_table_entry* entries;
    int32_t count;
    int32_t capacity;  // 8 when the first window is entered, then 8 more each time it is full
    spin_lock lock;    // guards all of it; held only while one entry is added, found or taken out
};
window_table_record window_table{};

namespace {

constexpr uint16_t S = STRING_ID;
constexpr uint16_t R = REAL_NUMBER_ID;

// Text box styles by Set Type@Input Box name, as box_type numbers.
constexpr int32_t BOX_PLAIN = 0;
constexpr int32_t BOX_MULTILINE = 1;
constexpr int32_t BOX_NUMERIC = 2;
constexpr int32_t BOX_PASSWORD = 3;
constexpr int32_t BOX_READ_ONLY = 4;

// Get Value reads at most this many bytes less one: 99 characters.
constexpr int32_t GET_VALUE_LIMIT = 100;

// Borrows d, a datum of union_type 1 whose block is a payload of type T.
template <class T>
T* payload_of(datum* d) {
    return static_cast<T*>(d->c.generic.data);
}

// Borrows s: the text of a String up to its first zero byte, as a window shows it.
std::string_view text_of(const datum* s) { return string_c_text(s); }

// Borrows r: a Real Number's value, 0 for anything else.
double real_of(const datum* r) { return r && r->union_type == UNION_REAL ? r->c.real : 0.0; }

// Takes over the Real Number in params[slot] and returns its value.
double take_real(datum** params, int32_t slot) {
    double value = real_of(params[slot]);
    release_ref(params[slot]);
    params[slot] = nullptr;
    return value;
}

// Pixels from a Real Number: truncated toward zero, and kept within what a window system can place.
int to_pixels(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, -1.0e6, 1.0e6));
}

// Borrows dict and key: the value that dict holds for key (an owned reference), or null.
datum* dict_lookup(datum* dict, datum* key) {
    datum* params[2] = {add_ref(dict), add_ref(key)};
    kvl_dict_index(params, nullptr);
    return params[0];
}

// Takes over dict, key and value: dict with key set to value (a copy when dict was shared).
datum* dict_store(datum* dict, datum* key, datum* value) {
    datum* params[3] = {dict, key, value};
    kvl_dict_set(params, nullptr);
    return params[0];
}

// Takes over list and value: list with value appended.
datum* list_add(datum* list, datum* value) {
    datum* params[2] = {list, value};
    list_append(params, nullptr);
    return params[0];
}

// Window values.

void release_window_contents(datum* w) {
    if (w->union_type != UNION_GENERIC || !w->c.generic.data) return;
    auto* p = payload_of<window_payload>(w);
    for (datum* held : {p->title, p->widget_dict, p->xpos_dict, p->ypos_dict, p->id_list}) release_ref(held);
}

void retain_window_contents(datum* copy) {
    if (copy->union_type != UNION_GENERIC || !copy->c.generic.data) return;
    auto* p = payload_of<window_payload>(copy);
    for (datum* held : {p->title, p->widget_dict, p->xpos_dict, p->ypos_dict, p->id_list}) add_ref(held);
}

void release_widget_contents(datum* w) {
    if (w->union_type != UNION_GENERIC || !w->c.generic.data) return;
    auto* p = payload_of<widget_payload>(w);
    for (datum* held : {p->button_label, p->box_label, p->handler_dict}) release_ref(held);
}

void retain_widget_contents(datum* copy) {
    if (copy->union_type != UNION_GENERIC || !copy->c.generic.data) return;
    auto* p = payload_of<widget_payload>(copy);
    for (datum* held : {p->button_label, p->box_label, p->handler_dict}) add_ref(held);
}

// A Screen Window is shared, never copied on purpose; should a copy be made all the same, it holds its own
// references and no waiter, so each of the two can be released on its own.
void release_screen_contents(datum* s) {
    if (s->union_type != UNION_GENERIC || !s->c.generic.data) return;
    auto* p = payload_of<screen_window_payload>(s);
    for (datum* held : {p->window, p->title, p->handler_list, p->handles}) release_ref(held);
    delete p->waiter;  // a waiter only exists while the window is open, and then the window holds s
}

void retain_screen_contents(datum* copy) {
    if (copy->union_type != UNION_GENERIC || !copy->c.generic.data) return;
    auto* p = payload_of<screen_window_payload>(copy);
    for (datum* held : {p->window, p->title, p->handler_list, p->handles}) add_ref(held);
    p->waiter = nullptr;
    p->open = 0;
}

const datum_ops window_datum_ops = {nullptr, release_window_contents, retain_window_contents, false};
const datum_ops widget_datum_ops = {nullptr, release_widget_contents, retain_widget_contents, false};
const datum_ops screen_window_datum_ops = {nullptr, release_screen_contents, retain_screen_contents, false};

// Takes over label; returns an owned Button or Input Box with both sizes and no box type.
datum* new_widget(uint16_t company_id, datum* label, double width, double height, program* prog) {
    datum* w = new_datum_by_id(company_id, UNION_GENERIC, sizeof(widget_payload), prog);
    auto* p = payload_of<widget_payload>(w);
    std::memset(p, 0, sizeof(widget_payload));
    if (company_id == BUTTON_ID) {
        p->button_label = label;
        p->handler_dict = new_dictionary(prog);
    } else {
        p->box_label = label;
    }
    p->width = width;
    p->height = height;
    p->box_type = BOX_PLAIN;
    return w;
}

// The window table.

void window_table_add(int32_t window, datum* screen) {
    std::lock_guard guard(window_table.lock);
    if (window_table.count == window_table.capacity) {
        int32_t capacity = window_table.capacity + 8;
        void* grown = std::realloc(window_table.entries, sizeof(window_table_entry) * static_cast<size_t>(capacity));
        if (!grown) heap_exhausted();
        window_table.entries = static_cast<window_table_entry*>(grown);
        window_table.capacity = capacity;
    }
    window_table.entries[window_table.count++] = {window, screen};
}

// Returns a new reference to the Screen Window of an open window, or null.
datum* window_table_find(int32_t window) {
    std::lock_guard guard(window_table.lock);
    for (int32_t i = 0; i < window_table.count; ++i) {
        if (window_table.entries[i].window == window) return add_ref(window_table.entries[i].screen);
    }
    return nullptr;
}

// Takes a window's entry out; returns the reference the entry held, or null.
datum* window_table_remove(int32_t window) {
    std::lock_guard guard(window_table.lock);
    for (int32_t i = 0; i < window_table.count; ++i) {
        if (window_table.entries[i].window != window) continue;
        datum* screen = window_table.entries[i].screen;
        window_table.entries[i] = window_table.entries[--window_table.count];
        return screen;
    }
    return nullptr;
}

// Runs on the window-system thread: a Button of an open window was clicked.
void window_clicked(int32_t window, int32_t code) {
    if (!running.load(std::memory_order_acquire)) return;  // the program is ending
    datum* s = window_table_find(window);
    if (!s) return;
    run_click_handler(s, code);
    release_ref(s);
}

// Runs on the window-system thread once the user closed the window; data is the window's Screen Window.
void window_closed_callback(int32_t window, void* data) { window_closed(static_cast<datum*>(data), window); }

// Borrows s: the window's description for the window system, in id_list order. Each control's name goes into
// names; each Button's click handler (or an empty entry) is appended to s's handler_list, its index being the
// Button's message code.
native_window_spec describe_window(datum* s, std::vector<datum*>& names, datum* click) {
    auto* sp = payload_of<screen_window_payload>(s);
    auto* wp = payload_of<window_payload>(sp->window);
    native_window_spec spec{std::string(text_of(wp->title)), to_pixels(wp->width), to_pixels(wp->height), {},
                            window_clicked, window_closed_callback, s};
    const auto* ids = static_cast<const list_payload*>(wp->id_list->c.generic.data);
    for (int32_t i = 0; i < ids->num_entries; ++i) {
        datum* name = ids->entries[i];
        if (!name) continue;
        datum_ref widget(dict_lookup(wp->widget_dict, name));
        if (!widget.get() || widget.get()->union_type != UNION_GENERIC) continue;
        uint16_t kind = widget.get()->company->type_id;
        if (kind != BUTTON_ID && kind != INPUT_BOX_ID) continue;  // anything else gets no control
        datum_ref x(dict_lookup(wp->xpos_dict, name));
        datum_ref y(dict_lookup(wp->ypos_dict, name));
        auto* p = payload_of<widget_payload>(widget.get());
        native_control_spec control{native_control_kind::button, {}, to_pixels(real_of(x.get())),
                                    to_pixels(real_of(y.get())), to_pixels(p->width), to_pixels(p->height),
                                    text_box_style::plain, 0};
        if (kind == BUTTON_ID) {
            control.label = std::string(text_of(p->button_label));
            control.code = payload_of<list_payload>(sp->handler_list)->num_entries;
            sp->handler_list = list_add(sp->handler_list, dict_lookup(p->handler_dict, click));
        } else {
            control.kind = native_control_kind::text_box;
            control.style = box_style(p->box_type);
        }
        spec.controls.push_back(std::move(control));
        names.push_back(name);
    }
    return spec;
}

// Takes over w; returns an owned Screen Window for it, not yet shown, whose host instance runs as def.
datum* new_screen_window(datum* w, double x, double y, worker_def* def, program* prog) {
    datum* s = new_datum_by_id(SCREEN_WINDOW_ID, UNION_GENERIC, sizeof(screen_window_payload), prog);
    auto* p = payload_of<screen_window_payload>(s);
    std::memset(static_cast<void*>(p), 0, sizeof(screen_window_payload));
    auto* wp = payload_of<window_payload>(w);
    p->window = w;
    p->title = add_ref(wp->title);
    p->width = wp->width;
    p->height = wp->height;
    p->x = x;
    p->y = y;
    p->handler_list = new_list(prog);
    p->handles = new_dictionary(prog);
    init_host_instance(&p->host_instance, def);
    p->open = 1;
    return s;
}

// The functions of the rows.

int32_t window_new(datum** params, exec_context* ctx) {
    program* prog = context_program(ctx);
    datum* w = new_datum_by_id(WINDOW_ID, UNION_GENERIC, sizeof(window_payload), prog);
    auto* p = payload_of<window_payload>(w);
    p->title = params[0];
    p->width = take_real(params, 1);
    p->height = take_real(params, 2);
    p->widget_dict = new_dictionary(prog);
    p->xpos_dict = new_dictionary(prog);
    p->ypos_dict = new_dictionary(prog);
    p->id_list = new_list(prog);
    params[0] = w;
    return 0;
}

int32_t window_add_widget(datum** params, exec_context*) {
    datum* w = copy_datum(params[0], 0);
    datum* name = params[1];
    auto* p = payload_of<window_payload>(w);
    p->widget_dict = dict_store(p->widget_dict, add_ref(name), params[2]);
    p->xpos_dict = dict_store(p->xpos_dict, add_ref(name), params[3]);
    p->ypos_dict = dict_store(p->ypos_dict, add_ref(name), params[4]);
    p->id_list = list_add(p->id_list, name);
    params[0] = w;
    params[1] = params[2] = params[3] = params[4] = nullptr;
    return 0;
}

int32_t window_show(datum** params, exec_context* ctx) {
    datum* w = params[0];
    double x = take_real(params, 1);
    double y = take_real(params, 2);
    params[0] = nullptr;
    if (!ui_available()) {
        std::string title(text_of(payload_of<window_payload>(w)->title));
        release_ref(w);
        return fatal_error(-1, "Error: Show@Window cannot show the window \"%s\": no display could be opened\n",
                           title.c_str());
    }
    program* prog = context_program(ctx);
    datum* s = new_screen_window(w, x, y, ctx->instance->def, prog);
    auto* sp = payload_of<screen_window_payload>(s);
    std::vector<datum*> names;  // borrowed from the Window's id_list, which s holds
    datum_ref click(make_string("click", -1, prog));
    native_window_spec spec = describe_window(s, names, click.get());
    std::vector<int32_t> handles;
    int32_t window = native_window_create(spec, handles);
    if (window == 0) {
        std::string title(spec.title);
        release_ref(s);
        return fatal_error(-1, "Error: Show@Window cannot show the window \"%s\": the display was closed\n",
                           title.c_str());
    }
    // a later control of a name replaces an earlier one, as in the Window's dictionaries
    for (size_t i = 0; i < names.size(); ++i)
        sp->handles = dict_store(sp->handles, add_ref(names[i]), new_whole_number(handles[i], prog));
    window_table_add(window, add_ref(s));
    native_window_show(window);
    params[0] = s;
    return 0;
}

// Borrows s and name: the control handle that s's handles give name, or 0.
int32_t control_handle(datum* s, datum* name) {
    datum_ref handle(dict_lookup(payload_of<screen_window_payload>(s)->handles, name));
    if (!handle.get() || handle.get()->union_type != UNION_INTEGERS) return 0;
    return handle.get()->c.integers.num_a;
}

int32_t screen_get_value(datum** params, exec_context* ctx) {
    datum* s = params[0];
    datum* name = params[1];
    char text[GET_VALUE_LIMIT];
    int32_t length = 0;
    int32_t control = control_handle(s, name);
    if (control != 0) length = native_control_get_text(control, text, GET_VALUE_LIMIT);
    params[0] = make_string(text, length, context_program(ctx));
    params[1] = nullptr;
    release_ref(name);
    release_ref(s);
    return 0;
}

int32_t screen_set_value(datum** params, exec_context*) {
    datum* s = params[0];
    datum* name = params[1];
    datum* text = params[2];
    int32_t control = control_handle(s, name);
    if (control != 0) native_control_set_text(control, std::string(text_of(text)).c_str());
    params[0] = params[1] = params[2] = nullptr;
    release_ref(text);
    release_ref(name);
    release_ref(s);
    return 0;
}

int32_t screen_wait_close(datum** params, exec_context* ctx) {
    datum* s = params[0];
    auto* p = payload_of<screen_window_payload>(s);
    bool waits = false;
    {
        std::lock_guard guard(p->lock);
        if (p->open && !p->waiter) {
            p->waiter = new close_waiter{ctx->worker_num, ctx->instance};
            waits = true;
        }
    }
    // the window holds s while it is open, so this reference is not the last one while the call waits
    release_ref(s);
    if (waits) {
        params[0] = nullptr;
        return 1;
    }
    params[0] = new_yes_no(false, context_program(ctx));
    return 0;
}

int32_t button_new(datum** params, exec_context* ctx) {
    double width = take_real(params, 1);
    double height = take_real(params, 2);
    params[0] = new_widget(BUTTON_ID, params[0], width, height, context_program(ctx));
    return 0;
}

int32_t button_set_handler(datum** params, exec_context*) {
    datum* b = copy_datum(params[0], 0);
    auto* p = payload_of<widget_payload>(b);
    p->handler_dict = dict_store(p->handler_dict, params[1], params[2]);
    params[0] = b;
    params[1] = params[2] = nullptr;
    return 0;
}

int32_t input_box_new(datum** params, exec_context* ctx) {
    double width = take_real(params, 1);
    double height = take_real(params, 2);
    params[0] = new_widget(INPUT_BOX_ID, params[0], width, height, context_program(ctx));
    return 0;
}

int32_t input_box_set_type(datum** params, exec_context*) {
    datum* box = copy_datum(params[0], 0);
    std::string_view name = text_of(params[1]);
    int32_t type = BOX_PLAIN;
    if (name == "multiline") type = BOX_MULTILINE;
    else if (name == "numeric") type = BOX_NUMERIC;
    else if (name == "password") type = BOX_PASSWORD;
    else if (name == "read only") type = BOX_READ_ONLY;
    payload_of<widget_payload>(box)->box_type = type;
    release_ref(params[1]);
    params[0] = box;
    params[1] = nullptr;
    return 0;
}

constexpr builtin_row WINDOW_ROWS[] = {
    {"New@Window", 3, 1, 0, window_new, {S, R, R}},
    {"Add Widget@Window", 5, 1, 0, window_add_widget, {WINDOW_ID, S, ANY_TYPE_ID, R, R}},
    {"Show@Window", 3, 1, 0, window_show, {WINDOW_ID, R, R}},
};

constexpr builtin_row SCREEN_WINDOW_ROWS[] = {
    {"Get Value@Screen Window", 2, 1, 0, screen_get_value, {SCREEN_WINDOW_ID, S}},
    {"Set Value@Screen Window", 3, 0, 0, screen_set_value, {SCREEN_WINDOW_ID, S, S}},
    {"Wait Close@Screen Window", 1, 1, 0, screen_wait_close, {SCREEN_WINDOW_ID}},
};

constexpr builtin_row BUTTON_ROWS[] = {
    {"New@Button", 3, 1, 0, button_new, {S, R, R}},
    {"Set Handler@Button", 3, 1, 0, button_set_handler, {BUTTON_ID, S, WORKER_ID}},
};

constexpr builtin_row INPUT_BOX_ROWS[] = {
    {"New@Input Box", 3, 1, 0, input_box_new, {S, R, R}},
    {"Set Type@Input Box", 2, 1, 0, input_box_set_type, {INPUT_BOX_ID, S}},
};

}  // namespace

text_box_style box_style(int32_t box_type) {
    switch (box_type) {
        case BOX_MULTILINE:
            return text_box_style::multiline;
        case BOX_NUMERIC:
            return text_box_style::numeric;
        case BOX_PASSWORD:
            return text_box_style::password;
        case BOX_READ_ONLY:
            return text_box_style::read_only;
        default:
            return text_box_style::plain;
    }
}

void run_click_handler(datum* s, int32_t code) {
    auto* p = payload_of<screen_window_payload>(s);
    const auto* handlers = payload_of<list_payload>(p->handler_list);
    if (code < 0 || code >= handlers->num_entries || !handlers->entries[code]) return;
    datum* h = handlers->entries[code];
    const worker_value* handler = worker_value_of(h);
    program* prog = handler && handler->def ? handler->def->program : p->host_instance.def->program;
    // the handler gets the Screen Window in its first input that has no bound value
    call_worker_from_host(add_ref(h), list_add(new_list(prog), add_ref(s)), &p->host_instance, 0);
}

void window_closed(datum* s, int32_t window) {
    auto* p = payload_of<screen_window_payload>(s);
    close_waiter* waiter;
    {
        std::lock_guard guard(p->lock);
        p->open = 0;
        waiter = p->waiter;
        p->waiter = nullptr;
    }
    datum* held = window_table_remove(window);  // the window's own reference to s
    if (waiter) {
        datum* outputs[1] = {new_yes_no(true, waiter->inst->def->program)};
        process_outputs_n(outputs, 1, waiter->worker_num, waiter->inst);
        cleanup_check(waiter->worker_num, waiter->inst);
        delete waiter;
    }
    release_ref(held);
}

void register_windows(program* prog) {
    create_builtin_company(prog, "Window", 3, 0)->ops = &window_datum_ops;
    register_rows(prog, WINDOW_ROWS);
    create_builtin_company(prog, "Screen Window", 3, 0)->ops = &screen_window_datum_ops;
    register_rows(prog, SCREEN_WINDOW_ROWS);
    create_builtin_company(prog, "Button", 2, 0)->ops = &widget_datum_ops;
    register_rows(prog, BUTTON_ROWS);
    create_builtin_company(prog, "Input Box", 2, 0)->ops = &widget_datum_ops;
    register_rows(prog, INPUT_BOX_ROWS);
}
