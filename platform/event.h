#pragma once
// A manual-reset event: once set it stays set, waking every waiter, until it is reset.
struct platform_event;

platform_event* platform_event_create(bool initially_set);
void platform_event_set(platform_event* ev);
void platform_event_reset(platform_event* ev);
void platform_event_wait(platform_event* ev);  // waits without a time limit until the event is set
void platform_event_close(platform_event* ev);
