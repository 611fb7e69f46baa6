// Message boxes. There is no window system behind this yet, so the text goes to standard output, flushed at once
// because the process often ends right after a fatal report. The window layer replaces this with a real modal box.
#include "platform/message_box.h"

#include <cstdio>

void platform_message_box(const char* /*title*/, const char* text) {
    if (text) fputs(text, stdout);
    fflush(stdout);
}
