#pragma once
// Files on disk, read and written at explicit offsets with no buffer of our own, so every reader of a file in this
// process sees each write at once, whichever handle made it.
#include <cstdint>

enum class file_access {
    READ,          // reading only; the file must exist
    UPDATE,        // reading and writing; the file must exist and keeps its bytes
    CREATE_EMPTY,  // reading and writing; the file is created, or emptied when it exists
};

// Opens a file that can be measured and read at any offset. Returns the descriptor, or -1 when it cannot be
// opened, or is a directory or another kind of file that has no size and offsets (a pipe, a terminal).
int platform_file_open(const char* name, file_access access);
// The length of the open file in bytes, or -1 when it cannot be measured.
int64_t platform_file_size(int descriptor);
// Reads up to count bytes at offset; fewer only at the end of the file. Returns how many, or -1 on a failure.
int64_t platform_file_read_at(int descriptor, void* buffer, int64_t count, uint64_t offset);
// Writes count bytes at offset. Returns how many were written before a failure stopped it (count when none did).
int64_t platform_file_write_at(int descriptor, const void* buffer, int64_t count, uint64_t offset);
void platform_file_close(int descriptor);
