#pragma once
// A modal message box with an OK button, no owner window and the given title; the windowed build only. It blocks
// only the calling thread. Without a display the text goes to standard error as it is, and the call returns as
// if OK had been pressed.
void platform_message_box(const char* title, const char* text);

// For a thread that waits for a lock another thread may hold while it shows a message box: on the
// window-system thread, handles pending events once (waiting briefly) so that box can appear and be answered, and
// returns true; elsewhere it returns false at once, and the caller may simply block.
bool platform_keep_answering();
