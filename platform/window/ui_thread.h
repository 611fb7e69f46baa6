#pragma once
// The one thread that owns the window system. Every window, control and message box is made, changed and shown
// on it; other threads hand it requests and wait for them. It is started the first time anything asks for it,
// and it opens the display then: when no display can be reached it ends at once and every request is refused.
#include <cstdint>
#include <type_traits>

// Starts the window-system thread if it is not running yet. False when no display can be reached (no DISPLAY,
// or no X server behind it) or the thread has stopped.
bool ui_available();

// Whether the calling thread is the window-system thread.
bool ui_on_ui_thread();

// Runs fn(data) on the window-system thread and returns when it has run; on that thread itself it runs at once.
// False (fn not run) when the window system is not available.
bool ui_call(void (*fn)(void* data), void* data);

// ui_call for a callable: runs fn() on the window-system thread; fn may capture by reference, the call waits.
template <class Fn>
bool ui_run(Fn&& fn) {
    using callable = std::remove_reference_t<Fn>;
    return ui_call([](void* data) { (*static_cast<callable*>(data))(); }, &fn);
}

// Waits until done(data) is true, checked under the window-system thread's own lock after each change that
// ui_notify announces. On the window-system thread itself it goes on handling events meanwhile, so nothing
// that thread owns stops answering. Returns false when the window system stopped before done became true.
bool ui_wait_until(bool (*done)(void* data), void* data);
// Announces a change to whatever waits in ui_wait_until; fn(data) runs under the same lock first, so the change
// it makes is seen by the waiters' next check.
void ui_notify(void (*fn)(void* data), void* data);

// On the window-system thread: runs the queued requests and handles pending events once, waiting at most a
// moment for one. Elsewhere it does nothing. For a wait that cannot go through ui_wait_until.
void ui_answer_once();

// A message box counts from ui_box_shown, called before it is made, to the matching ui_box_answered, called once
// it is answered and gone (or its text went to standard error instead). The process does not end while one counts:
// a report shown by a worker thread would otherwise vanish when the run ends on another thread meanwhile.
void ui_box_shown();
void ui_box_answered();

// Ends the window-system thread: every window goes, waiting callers are released. Registered to run when the
// process exits; calling it earlier is allowed, and a second call does nothing. Called elsewhere than on the
// window-system thread, it first waits until every message box on screen has been answered.
void ui_shutdown();
