#pragma once
// A modal message box with an OK button, no owner window and the given title. It blocks only the calling thread.
// Until the windowed build has real windows, the text goes to standard output.
void platform_message_box(const char* title, const char* text);
