// Files on top of POSIX descriptors with positioned reads and writes.
#include "platform/file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/system_call.h"

namespace {

int open_flags(file_access access) {
    switch (access) {
        case file_access::READ: return O_RDONLY;
        case file_access::UPDATE: return O_RDWR;
        case file_access::CREATE_EMPTY: return O_RDWR | O_CREAT | O_TRUNC;
    }
    return O_RDONLY;
}

// Only regular files have a length and offsets that mean something.
bool is_regular_file(int descriptor) {
    struct stat st;
    return fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode);
}

// One transfer is kept below what a single system call moves, so a short count only ever means the end or an error.
constexpr int64_t MAX_TRANSFER = 1 << 30;

}  // namespace

int platform_file_open(const char* name, file_access access) {
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
    if (!platform_path_allowed(name)) {
        errno = EACCES;
        return -1;
    }
#endif
    if (KAROVEL_FAILS(OPEN, EIO)) return -1;
    // without O_NONBLOCK, opening a pipe for reading would wait for a writer; regular files ignore the flag
    int descriptor =
        again_while_interrupted([&] { return open(name, open_flags(access) | O_CLOEXEC | O_NONBLOCK, 0666); });
    if (descriptor < 0) return -1;
    if (!is_regular_file(descriptor)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

int64_t platform_file_size(int descriptor) {
    struct stat st;
    if (fstat(descriptor, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t platform_file_read_at(int descriptor, void* buffer, int64_t count, uint64_t offset) {
    int64_t done = 0;
    while (done < count) {
        size_t want = static_cast<size_t>(std::min(count - done, MAX_TRANSFER));
        ssize_t got = again_while_interrupted([&] {
            return KAROVEL_FAILS(READ, EIO) ? -1
                                            : pread(descriptor, static_cast<char*>(buffer) + done, want,
                                                    static_cast<off_t>(offset + done));
        });
        if (got < 0) return done > 0 ? done : -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

int64_t platform_file_write_at(int descriptor, const void* buffer, int64_t count, uint64_t offset) {
    int64_t done = 0;
    while (done < count) {
        size_t want = static_cast<size_t>(std::min(count - done, MAX_TRANSFER));
        ssize_t put = again_while_interrupted([&] {
            return KAROVEL_FAILS(WRITE, EIO) ? -1
                                             : pwrite(descriptor, static_cast<const char*>(buffer) + done, want,
                                                      static_cast<off_t>(offset + done));
        });
        if (put <= 0) break;
        done += put;
    }
    return done;
}

void platform_file_close(int descriptor) { close(descriptor); }
