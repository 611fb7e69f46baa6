#include "platform/standard_input.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

bool platform_input_ready(std::chrono::milliseconds limit) {
    flockfile(stdin);
    // the C library's own buffer first: text read ahead is not at the descriptor any more
    bool buffered = stdin->_IO_read_ptr < stdin->_IO_read_end || feof(stdin) || ferror(stdin);
    funlockfile(stdin);
    if (buffered) return true;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&input, 1, static_cast<int>(limit.count()));
    // an error of poll itself (a descriptor that is closed) is left to the read to report
    return ready != 0;
}
