#pragma once
// Whether a read of standard input would wait.
#include <chrono>

// True when standard input has something to read within `limit`: text in its buffer, bytes or the end of input at
// its descriptor, or a failure that a read reports at once. False when a read would still wait after `limit`. Text
// that has come may end before the line does, so a read can still wait for the rest of it.
bool platform_input_ready(std::chrono::milliseconds limit);
