// Message boxes on FLTK: a small modal window with the text and an OK button, made on the window-system thread.
// Only the reporting thread waits for it; on the window-system thread itself the wait goes on handling events.
// Without a display the text goes to standard error and the call returns as if OK had been pressed.
#include "platform/message_box.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/window/ui_thread.h"

namespace {

constexpr int MARGIN = 12;
constexpr int BUTTON_WIDTH = 80;
constexpr int BUTTON_HEIGHT = 26;
constexpr int MIN_TEXT_WIDTH = 200;
constexpr int MAX_TEXT_WIDTH = 640;

// Draws the text as it is: no "@" symbols and no "&" shortcuts, which a label would read into it.
struct plain_text_box : Fl_Box {
    const char* text;
    plain_text_box(int x, int y, int w, int h, const char* t) : Fl_Box(x, y, w, h), text(t) {}
    void draw() override {
        draw_box();
        fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
        fl_color(FL_FOREGROUND_COLOR);
        fl_draw(text, x(), y(), w(), h(), FL_ALIGN_TOP_LEFT | FL_ALIGN_WRAP | FL_ALIGN_INSIDE, nullptr, 0);
    }
};

struct message_box {
    std::string title;
    std::string text;
    Fl_Double_Window* window = nullptr;
    bool closed = false;  // guarded by the window-system thread's lock (ui_notify, ui_wait_until)
};

void mark_closed(void* data) { static_cast<message_box*>(data)->closed = true; }
bool is_closed(void* data) { return static_cast<message_box*>(data)->closed; }

// OK, Return, Escape and the window manager's close all end the box.
void close_box(Fl_Widget*, void* data) {
    auto* box = static_cast<message_box*>(data);
    box->window->hide();
    ui_notify(mark_closed, box);
}

void show_box(message_box& box) {
    fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
    int text_w = MAX_TEXT_WIDTH;
    int text_h = 0;
    fl_measure(box.text.c_str(), text_w, text_h, 0);  // wraps at MAX_TEXT_WIDTH, gives the size taken
    text_w = std::clamp(text_w, MIN_TEXT_WIDTH, MAX_TEXT_WIDTH);
    text_h = std::max(text_h, fl_height());
    int w = text_w + 2 * MARGIN;
    int h = text_h + BUTTON_HEIGHT + 3 * MARGIN;
    Fl_Group::current(nullptr);
    box.window = new Fl_Double_Window(std::max((Fl::w() - w) / 2, 0), std::max((Fl::h() - h) / 3, 0), w, h);
    box.window->copy_label(box.title.c_str());
    new plain_text_box(MARGIN, MARGIN, text_w, text_h, box.text.c_str());
    auto* ok = new Fl_Return_Button((w - BUTTON_WIDTH) / 2, h - MARGIN - BUTTON_HEIGHT, BUTTON_WIDTH, BUTTON_HEIGHT,
                                    "OK");
    ok->callback(close_box, &box);
    box.window->callback(close_box, &box);
    box.window->end();
    box.window->set_modal();
    box.window->show();
    ok->take_focus();
}

// The text exactly as the console build prints it on standard output, so the two can be compared.
void write_to_stderr(const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}

}  // namespace

void platform_message_box(const char* title, const char* text) {
    if (!text) text = "";
    message_box box{title ? title : "", text};
    ui_box_shown();
    if (!ui_available() || !ui_run([&] { show_box(box); })) {
        ui_box_answered();
        write_to_stderr(text);
        return;
    }
    // false: the window system stopped (the process is ending) and took the box with it
    if (ui_wait_until(is_closed, &box)) ui_run([&] { delete box.window; });
    // only now: a process that waits to end for this box ends with its window gone
    ui_box_answered();
}

bool platform_keep_answering() {
    if (!ui_on_ui_thread()) return false;
    ui_answer_once();
    return true;
}
