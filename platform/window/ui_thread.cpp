// The window-system thread on FLTK. FLTK is used from this thread alone: other threads queue requests and wake it
// with Fl::awake, so no window-system call ever runs on two threads at once. The thread holds FLTK's lock from its
// start, which Fl::wait gives up while it waits, as FLTK's thread support wants.
#include "platform/window/ui_thread.h"

#include <FL/Fl.H>
#include <FL/x.H>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

enum class ui_state { not_started, starting, ready, no_display, stopped };

struct ui_request {
    void (*fn)(void* data);
    void* data;
    bool done;  // set on the window-system thread after fn returned
};

// The window-system thread's record. It is made once and never destroyed, so nothing that runs while the process
// exits can find it gone.
struct ui_thread_record {
    std::mutex mutex;                 // guards every field below
    std::condition_variable changed;  // a state change, a finished request, or a ui_notify
    ui_state state = ui_state::not_started;
    std::deque<ui_request*> requests;  // waiting to run, oldest first; each lies in its caller's frame
    bool quit = false;                 // ui_shutdown asked the thread to end
    bool shut_down = false;            // ui_shutdown has run
    int32_t boxes_on_screen = 0;       // message boxes shown and not answered yet
    std::thread thread;
};

ui_thread_record& ui() {
    static ui_thread_record* record = new ui_thread_record;
    return *record;
}

thread_local bool on_ui_thread = false;

// Runs the requests queued so far, each once, on the window-system thread.
void run_requests(ui_thread_record& r) {
    for (;;) {
        ui_request* request;
        {
            std::lock_guard guard(r.mutex);
            if (r.requests.empty() || r.quit) return;
            request = r.requests.front();
            r.requests.pop_front();
        }
        request->fn(request->data);
        {
            std::lock_guard guard(r.mutex);
            request->done = true;
        }
        r.changed.notify_all();
    }
}

bool quit_asked(ui_thread_record& r) {
    std::lock_guard guard(r.mutex);
    return r.quit;
}

void set_state(ui_thread_record& r, ui_state state) {
    {
        std::lock_guard guard(r.mutex);
        r.state = state;
        // requests that never ran are dropped: their callers see the stopped state and return
        if (state == ui_state::stopped) r.requests.clear();
    }
    r.changed.notify_all();
}

void ui_thread_main() {
    ui_thread_record& r = ui();
    on_ui_thread = true;
    // FLTK ends the process when it cannot open its display, so the display is opened here first
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        set_state(r, ui_state::no_display);
        return;
    }
    Fl::lock();
    fl_open_display(display);
    set_state(r, ui_state::ready);
    for (;;) {
        run_requests(r);
        if (quit_asked(r)) break;
        // returns after events were handled or Fl::awake was called; a request queued after run_requests
        // looked has its wake-up pending, so this does not sleep on it
        Fl::wait(1e20);
    }
    set_state(r, ui_state::stopped);
    Fl::unlock();
}

void shutdown_at_exit() { ui_shutdown(); }

// How long the process waits at its end for the window-system thread, which may be running a handler that
// never returns.
constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(2);

}  // namespace

bool ui_available() {
    ui_thread_record& r = ui();
    std::unique_lock lock(r.mutex);
    bool started_here = false;
    if (r.state == ui_state::not_started && !r.shut_down) {
        r.state = ui_state::starting;
        r.thread = std::thread(ui_thread_main);
        started_here = true;
    }
    r.changed.wait(lock, [&] { return r.state != ui_state::starting; });
    bool ready = r.state == ui_state::ready;
    lock.unlock();
    // Only once the display was opened: the X libraries register exit handlers of their own then (the
    // authorisation library frees a buffer of that thread's), and exit handlers run last registered first, so the
    // thread is stopped before they run.
    if (started_here) std::atexit(shutdown_at_exit);
    return ready;
}

bool ui_on_ui_thread() { return on_ui_thread; }

bool ui_call(void (*fn)(void* data), void* data) {
    if (on_ui_thread) {
        fn(data);
        return true;
    }
    if (!ui_available()) return false;
    ui_thread_record& r = ui();
    ui_request request{fn, data, false};
    {
        std::lock_guard guard(r.mutex);
        if (r.state != ui_state::ready || r.quit) return false;
        r.requests.push_back(&request);
    }
    Fl::awake();
    std::unique_lock lock(r.mutex);
    r.changed.wait(lock, [&] { return request.done || r.state == ui_state::stopped; });
    return request.done;
}

bool ui_wait_until(bool (*done)(void* data), void* data) {
    ui_thread_record& r = ui();
    if (on_ui_thread) {
        for (;;) {
            {
                std::lock_guard guard(r.mutex);
                if (done(data)) return true;
                if (r.quit) return false;
            }
            run_requests(r);
            Fl::wait(1e20);
        }
    }
    std::unique_lock lock(r.mutex);
    r.changed.wait(lock, [&] { return done(data) || r.state != ui_state::ready; });
    return done(data);
}

void ui_answer_once() {
    if (!on_ui_thread) return;
    run_requests(ui());
    Fl::wait(0.01);
}

void ui_notify(void (*fn)(void* data), void* data) {
    ui_thread_record& r = ui();
    {
        std::lock_guard guard(r.mutex);
        fn(data);
    }
    r.changed.notify_all();
    // a wait on the window-system thread itself checks again once Fl::wait returns
    if (!on_ui_thread) Fl::awake();
}

void ui_box_shown() {
    ui_thread_record& r = ui();
    std::lock_guard guard(r.mutex);
    ++r.boxes_on_screen;
}

void ui_box_answered() {
    ui_thread_record& r = ui();
    {
        std::lock_guard guard(r.mutex);
        --r.boxes_on_screen;
    }
    r.changed.notify_all();
}

void ui_shutdown() {
    ui_thread_record& r = ui();
    std::unique_lock lock(r.mutex);
    if (r.shut_down) return;
    // a box on screen is a report the user has not read yet: the process ends once it is answered. A process
    // that ends from inside a handler on the window-system thread takes the boxes with it: going on handling
    // events there would run clicks of a process that is ending.
    if (!on_ui_thread) {
        r.changed.wait(lock, [&] { return r.boxes_on_screen == 0 || r.state != ui_state::ready || r.quit; });
        if (r.shut_down) return;
    }
    r.shut_down = true;
    if (!r.thread.joinable()) return;
    r.quit = true;
    bool wake = r.state == ui_state::ready;
    lock.unlock();
    if (wake) Fl::awake();
    if (on_ui_thread) {
        r.thread.detach();  // the process ends from inside a handler: the thread cannot wait for itself
        return;
    }
    lock.lock();
    bool ended = r.changed.wait_for(lock, SHUTDOWN_WAIT, [&] {
        return r.state == ui_state::stopped || r.state == ui_state::no_display;
    });
    lock.unlock();
    if (ended) {
        r.thread.join();
    } else {
        r.thread.detach();
    }
}
