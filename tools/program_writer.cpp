// The compiled program writer: the program's definitions and bodies as little-endian fixed-size records, written
// to a file beside the target and renamed over it once complete.
#include "tools/program_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "tools/compiled_format.h"

static_assert(COMPILED_ENTRY_CONSTANT == ENTRY_CONSTANT && COMPILED_ENTRY_CALL == ENTRY_CALL &&
              COMPILED_ENTRY_INPUT == ENTRY_INPUT && COMPILED_ENTRY_OUTPUT == ENTRY_OUTPUT &&
              COMPILED_ENTRY_SET_GLOBAL == ENTRY_SET_GLOBAL && COMPILED_ENTRY_GET_GLOBAL == ENTRY_GET_GLOBAL &&
              COMPILED_ENTRY_TYPES == ENTRY_GET_GLOBAL + 1);
static_assert(COMPILED_TYPE_CUSTOM == TYPE_CUSTOM && COMPILED_TYPE_MASK == TYPE_MASK);

namespace {

// Appends little-endian integers whatever the machine's byte order.
struct byte_sink {
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f32(float v) {
        uint32_t bits;
        static_assert(sizeof bits == sizeof v);
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
    // padding is reckoned from the true file offset, so every record starts on a multiple of 4
    void pad4() { zeros((4 - bytes.size() % 4) % 4); }
};

// A definition's position in the name table: its place in deflist order, counting every used slot of every block.
using name_positions = std::unordered_map<const worker_def*, int32_t>;

int32_t definition_count(program* prog) {
    int64_t total = 0;
    for (deflist_block* block = prog->deflist; block; block = block->next) total += block->count;
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

// Calls fn(position, def) for every used slot; def is null for a slot that holds no definition (slot 0 of a
// program without Main), which still has its place in the table.
template <class Fn>
void for_each_slot(program* prog, Fn&& fn) {
    int32_t position = 0;
    for (deflist_block* block = prog->deflist; block; block = block->next) {
        for (int32_t i = 0; i < block->count; ++i, ++position) {
            worker_def* def = deflist_slot(block, i);
            fn(position, def_in_use(def) ? def : nullptr);
        }
    }
}

// The first name too long for the table's one-byte length, as an error text; empty when all fit.
std::string check_name_lengths(program* prog) {
    std::string error;
    for_each_slot(prog, [&](int32_t, worker_def* def) {
        if (!def || !error.empty()) return;
        size_t length = std::strlen(def->name);
        if (length <= static_cast<size_t>(COMPILED_MAX_NAME)) return;
        error = "the worker name " + std::string(def->name, 40) + "... is " + std::to_string(length) +
                " bytes long, and a compiled program file holds names of at most 255 bytes";
    });
    return error;
}

void write_name_table(byte_sink& out, program* prog, name_positions& positions) {
    for_each_slot(prog, [&](int32_t position, worker_def* def) {
        if (!def) {
            out.u8(0);
            return;
        }
        positions[def] = position;
        size_t length = std::strlen(def->name);
        out.u8(static_cast<uint8_t>(length));
        out.bytes.insert(out.bytes.end(), def->name, def->name + length);
    });
    out.pad4();
}

int32_t position_of(const name_positions& positions, const worker_def* def) {
    auto found = positions.find(def);
    return found == positions.end() ? COMPILED_NO_INDEX : found->second;
}

// The 32 bits of value_index: store numbers as they are; in place of a pointer, what a reader can use.
int32_t value_index_field(const worker_entry& e, const name_positions& positions) {
    switch (e.type) {
        case ENTRY_CONSTANT:
            if (!e.value_index.constant || !e.value_index.constant->company) return COMPILED_NO_INDEX;
            return e.value_index.constant->company->type_id;
        case ENTRY_CALL:
            return position_of(positions, e.value_index.callee);
        case ENTRY_GET_GLOBAL:
        case ENTRY_SET_GLOBAL:
            return e.value_index.store;
        default:
            return 0;
    }
}

// The cache is empty before the engine runs; a filled one is written as the method's position plus 1.
int32_t cache_def_field(const worker_entry& e, const name_positions& positions) {
    if (!e.cache_def) return 0;
    int32_t position = position_of(positions, e.cache_def);
    return position == COMPILED_NO_INDEX ? 0 : position + 1;
}

void write_entry(byte_sink& out, const worker_entry& e, const name_positions& positions) {
    out.f32(e.x);
    out.f32(e.y);
    out.f32(e.width);
    out.f32(e.height);
    out.i32(0);
    out.i32(e.type);
    out.i32(e.type == ENTRY_CALL ? 2 : 1);  // the file's rule for the category, whatever added the entry
    out.i32(e.num_outputs);
    out.i32(e.num_inputs);
    out.u16(0);
    size_t length = strnlen(e.name, COMPILED_MAX_NAME);
    out.bytes.insert(out.bytes.end(), e.name, e.name + length);
    out.zeros(ENTRY_NAME_FIELD - length);
    out.u16(0);
    // the wire lookup lists are built when the engine starts; the file describes the wires themselves
    out.i32(0);
    out.i32(0);
    out.i32(value_index_field(e, positions));
    out.i32(e.io_num);
    out.u16(0);  // cache_company: the cache is empty before the run
    out.u16(0);
    out.i32(cache_def_field(e, positions));
    out.u16(0);  // cache_lock: a lock is free in a file
    out.u16(e.null_input ? 1 : 0);
}

void write_body(byte_sink& out, const custom_worker* body, const name_positions& positions) {
    out.i32(body->num_workers);
    for (int32_t i = 0; i < body->num_workers; ++i) write_entry(out, body->worker_list[i], positions);
    out.i32(body->num_wires);
    for (int32_t i = 0; i < body->num_wires; ++i) {
        const wire& w = body->wire_list[i];
        out.i32(w.from);
        out.i32(w.to);
        out.i32(w.output);
        out.i32(w.input);
    }
}

void write_definition(byte_sink& out, int32_t position, const worker_def* def, const name_positions& positions) {
    out.i32(position);
    out.u16(def->num_inputs);
    out.u16(def->num_outputs);
    out.u16(def->type);
    for (uint16_t i = 0; i < def->num_inputs; ++i) out.u16(def->input_types[i]);
    for (uint16_t i = 0; i < def->num_outputs; ++i) out.u16(def->output_types[i]);
    out.pad4();
    if ((def->type & TYPE_MASK) == 0) write_body(out, def->implementation.body, positions);
}

std::string system_error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes all bytes to fd; an error text, empty on success.
std::string write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error_text("write failed");
        done += static_cast<size_t>(n);
    }
    return {};
}

// A device or pipe named as the output (/dev/null, a fifo) is written in place: it cannot be renamed over, and a
// partial write leaves no file behind.
std::string write_in_place(const char* path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return system_error_text("cannot open it");
    std::string error = write_all(fd, bytes);
    if (::close(fd) != 0 && error.empty()) error = system_error_text("close failed");
    return error;
}

// Creates a new file beside target, named after it, with the mode a newly created file gets (or the target's
// mode when it exists). Returns its descriptor and name, or -1.
int create_beside(const std::string& target, const struct stat* existing, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (existing) (void)::fchmod(fd, existing->st_mode & 07777);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The bytes go to a file beside the target that replaces it only when complete, so a failure never leaves a
// half-written file under the target's name. A symbolic link is followed, so the file it names is replaced.
std::string write_replacing(const char* path, const std::vector<uint8_t>& bytes) {
    std::string target = path;
    if (char* resolved = realpath(path, nullptr)) {
        target = resolved;
        free(resolved);
    }
    struct stat st;
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return "it is a directory";
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(target.c_str(), bytes);

    std::string temporary;
    int fd = create_beside(target, exists ? &st : nullptr, temporary);
    if (fd < 0) return system_error_text("cannot create it");
    std::string error = write_all(fd, bytes);
    if (::close(fd) != 0 && error.empty()) error = system_error_text("close failed");
    if (error.empty() && ::rename(temporary.c_str(), target.c_str()) != 0) error = system_error_text("rename failed");
    if (!error.empty()) ::unlink(temporary.c_str());
    return error;
}

int32_t report_failure(const char* path, const std::string& reason) {
    std::printf("Error: The compiled program file %s was not written: %s\n", path, reason.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

encoded_program encode_program(program* prog) {
    encoded_program result;
    result.error = check_name_lengths(prog);
    if (!result.error.empty()) return result;

    byte_sink out;
    out.i32(COMPILED_VERSION);
    out.i32(definition_count(prog));
    name_positions positions;
    write_name_table(out, prog, positions);
    for_each_slot(prog, [&](int32_t position, worker_def* def) {
        if (def && (def->type & TYPE_CUSTOM)) write_definition(out, position, def, positions);
    });
    out.i32(COMPILED_END_MARK);
    result.bytes = std::move(out.bytes);
    return result;
}

int32_t write_program_file(program* prog, const char* path) {
    encoded_program encoded = encode_program(prog);
    if (!encoded.error.empty()) return report_failure(path, encoded.error);
    std::string error = write_replacing(path, encoded.bytes);
    if (!error.empty()) return report_failure(path, error);
    return 0;
}
