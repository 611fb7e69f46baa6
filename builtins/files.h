#pragma once
// File: a position in a file on disk, and the record that every File made from one <String@File shares.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct datum;
struct exec_context;
struct datum_ops;

// How far a record's file is open. No other value occurs.
constexpr int32_t FILE_NEW = 0;     // not opened yet
constexpr int32_t FILE_WRITE = 2;   // open for reading and writing
constexpr int32_t FILE_READ = 3;    // open for reading only
constexpr int32_t FILE_FAILED = 4;  // an open failed; no open is tried again

// One per <String@File, shared by every File value that descends from it; freed with the last of them.
struct file_record {
    uint32_t size;                   // length of the file, from the first open on, raised by writes past it
    int descriptor;                  // the open file, -1 when none
    std::mutex lock;                 // guards every other field but ref_count, for a whole operation
    std::atomic<int32_t> ref_count;  // File datums that refer to the record
    int32_t mode;                    // FILE_NEW ... FILE_FAILED
    std::string name;                // the file name as the String held it
};

// Payload of a File datum. Copies of the datum share the record and each keep a position of their own.
struct file_payload {
    uint32_t position;    // byte offset of this value in the file
    file_record* record;  // counted in the record's ref_count
};

extern const datum_ops file_datum_ops;

// The File methods; each takes over its inputs and leaves owned outputs (or empty ones) in params.
int32_t file_from_string(datum** params, exec_context* ctx);
int32_t file_get_fstring(datum** params, exec_context* ctx);
int32_t file_get_dstring(datum** params, exec_context* ctx);
int32_t file_get_byte(datum** params, exec_context* ctx);
int32_t file_get_word(datum** params, exec_context* ctx);
int32_t file_get_long(datum** params, exec_context* ctx);
int32_t file_put_string(datum** params, exec_context* ctx);
int32_t file_length(datum** params, exec_context* ctx);
