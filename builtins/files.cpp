// File: byte-level reads and writes at a File value's own position. A file is opened by the first operation that
// needs it, for reading only until something is written. Reads and writes go to the file at explicit offsets with
// no buffer in between, so File values of two records on one file see each other's writes at once.
#include "builtins/files.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "builtins/delimited_read.h"
#include "builtins/family.h"
#include "engine/exec_context.h"
#include "model/program.h"
#include "platform/file.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

// Positions and sizes are unsigned 32-bit: a File reaches bytes 0 .. 4 GiB - 2 and ends at most at 4 GiB - 1.
constexpr uint64_t POSITION_LIMIT = UINT32_MAX;
// The longest text a String holds (its length counts a closing zero).
constexpr int64_t STRING_TEXT_LIMIT = INT32_MAX - 1;

// The accessors borrow the File.
file_payload* payload_of(datum* f) { return static_cast<file_payload*>(f->c.generic.data); }
file_record* record_of(datum* f) { return payload_of(f)->record; }

void retain_record(datum* copy) { record_of(copy)->ref_count.fetch_add(1, std::memory_order_relaxed); }

void release_record(datum* f) {
    file_record* rec = record_of(f);
    // acq_rel: every holder's use of the record happens before the last one closes and frees it
    if (rec->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (rec->descriptor >= 0) platform_file_close(rec->descriptor);
    delete rec;
}

// With rec's lock held: a file that was opened and measured, or FILE_FAILED. False when the file is too large
// for 32-bit positions; the record is then FILE_FAILED too.
bool measure(file_record* rec) {
    int64_t size = platform_file_size(rec->descriptor);
    if (size >= 0 && static_cast<uint64_t>(size) < POSITION_LIMIT) {
        rec->size = static_cast<uint32_t>(size);
        return true;
    }
    platform_file_close(rec->descriptor);
    rec->descriptor = -1;
    rec->mode = FILE_FAILED;
    rec->size = 0;
    return size < 0;  // a file that cannot be measured is one that failed to open
}

// With rec's lock held: opens a new record for reading. False when the file is too large for a File.
bool open_for_reading(file_record* rec) {
    if (rec->mode != FILE_NEW) return true;
    rec->descriptor = platform_file_open(rec->name.c_str(), file_access::READ);
    if (rec->descriptor < 0) {
        rec->mode = FILE_FAILED;
        rec->size = 0;
        return true;
    }
    rec->mode = FILE_READ;
    return measure(rec);
}

// With rec's lock held: makes a new or read-only record writable: the file as it is, else a new, empty one. A
// record that was read keeps the size it measured. False when the file is too large for a File.
bool open_for_writing(file_record* rec) {
    if (rec->mode == FILE_WRITE || rec->mode == FILE_FAILED) return true;
    bool was_new = rec->mode == FILE_NEW;
    if (rec->descriptor >= 0) platform_file_close(rec->descriptor);
    rec->descriptor = platform_file_open(rec->name.c_str(), file_access::UPDATE);
    if (rec->descriptor < 0) rec->descriptor = platform_file_open(rec->name.c_str(), file_access::CREATE_EMPTY);
    if (rec->descriptor < 0) {
        rec->mode = FILE_FAILED;
        rec->size = 0;
        return true;
    }
    rec->mode = FILE_WRITE;
    return was_new ? measure(rec) : true;
}

// The fatal reports take over the `count` inputs and leave every output empty.
int32_t too_large_error(datum** params, int32_t count, const char* method, const file_record* rec) {
    std::string name = rec->name;  // the record may go with the inputs
    release_inputs(params, count);
    return fatal_error(-1, "Error: Worker %s cannot use the file %s: it is 4 GiB or larger\n", method, name.c_str());
}

int32_t past_limit_error(datum** params, int32_t count, const char* method, const file_record* rec) {
    std::string name = rec->name;
    release_inputs(params, count);
    return fatal_error(-1, "Error: Worker %s would move past 4 GiB in the file %s\n", method, name.c_str());
}

// Borrows f: true when the position may move on by n bytes without passing the last position a File has.
bool can_advance(datum* f, uint64_t n) { return payload_of(f)->position + n <= POSITION_LIMIT; }

// Takes over params[0] and returns the File that the caller alone holds, in params[0] as well.
datum* own_file(datum** params) {
    params[0] = copy_datum(params[0], 0);
    return params[0];
}

// What an operation found under the record's lock; the inputs are let go only after the lock, since the last
// File of a record frees it.
enum class read_outcome { READ, AT_END, TOO_LARGE, PAST_LIMIT };

// Reads width bytes at the File's position, little-endian, as a signed number of that width; bytes past the end of
// the file count as zeros. Takes over params[0]; outputs the File moved on, the number, or the end of the file.
int32_t get_number(datum** params, exec_context* ctx, int32_t width, const char* method) {
    datum* f = own_file(params);
    file_record* rec = record_of(f);
    unsigned char bytes[4] = {};
    read_outcome outcome = read_outcome::READ;
    {
        std::lock_guard<std::mutex> hold(rec->lock);
        if (!open_for_reading(rec)) {
            outcome = read_outcome::TOO_LARGE;
        } else if (payload_of(f)->position >= rec->size) {
            outcome = read_outcome::AT_END;
        } else if (!can_advance(f, static_cast<uint64_t>(width))) {
            outcome = read_outcome::PAST_LIMIT;
        } else {
            platform_file_read_at(rec->descriptor, bytes, width, payload_of(f)->position);
        }
    }
    if (outcome == read_outcome::TOO_LARGE) return too_large_error(params, 1, method, rec);
    if (outcome == read_outcome::PAST_LIMIT) return past_limit_error(params, 1, method, rec);
    if (outcome == read_outcome::AT_END) {
        release_inputs(params, 1);
        params[2] = new_yes_no(true, context_program(ctx));
        return 0;
    }
    uint32_t raw = 0;
    for (int32_t i = width - 1; i >= 0; --i) raw = raw << 8 | bytes[i];
    int32_t value = width == 1   ? static_cast<int8_t>(raw)
                    : width == 2 ? static_cast<int16_t>(raw)
                                 : static_cast<int32_t>(raw);
    payload_of(f)->position += static_cast<uint32_t>(width);
    params[1] = new_whole_number(value, context_program(ctx));
    params[2] = nullptr;
    return 0;
}

// The delimited read's source: the file from an offset on, read under the record's lock.
struct file_source_state {
    file_record* record;
    uint64_t offset;
};

int32_t peek_file(void* state, char* buf, int32_t max) {
    auto* s = static_cast<file_source_state*>(state);
    if (s->record->descriptor < 0) return 0;
    return static_cast<int32_t>(platform_file_read_at(s->record->descriptor, buf, max, s->offset));
}

void consume_file(void* state, int32_t n) { static_cast<file_source_state*>(state)->offset += static_cast<uint64_t>(n); }

// The outputs of a delimited read that ended; takes over params[0] (the File, moved on already) and params[1].
void deliver_delimited(datum** params, exec_context* ctx, const delimited_result& r,
                       const std::vector<delimiter_pattern>& patterns) {
    program* prog = context_program(ctx);
    datum* delim = params[1];
    datum* found = nullptr;
    if (r.end == delimited_end::FOUND) {
        datum* winner = patterns[static_cast<size_t>(r.winner)].value;
        found = winner == delim ? delim : add_ref(winner);
        if (found != delim) release_ref(delim);
    } else {
        release_ref(delim);
    }
    params[1] = make_string(r.data.data(), static_cast<int32_t>(r.data.size()), prog);
    params[2] = found;
    params[3] = found ? nullptr : new_yes_no(false, prog);
}

}  // namespace

const datum_ops file_datum_ops = {nullptr, release_record, retain_record, false};

// A File of the name at position 0; no file is touched until an operation needs it.
int32_t file_from_string(datum** params, exec_context* ctx) {
    datum* name = params[0];
    auto* rec = new file_record{};
    rec->size = 0;
    rec->descriptor = -1;
    rec->ref_count.store(1, std::memory_order_relaxed);
    rec->mode = FILE_NEW;
    rec->name = string_c_text(name);  // the name ends at its first zero byte, as the operating system reads it
    datum* f = new_datum_by_id(FILE_ID, UNION_GENERIC, sizeof(file_payload), context_program(ctx));
    *payload_of(f) = {0, rec};
    release_ref(name);
    params[0] = f;
    return 0;
}

// n bytes at the position, whatever the file holds: the bytes it does not hold are zeros. The position moves by n.
int32_t file_get_fstring(datum** params, exec_context* ctx) {
    int32_t n = params[1]->c.integers.num_a;
    if (n < 0 || n > STRING_TEXT_LIMIT) {
        return report_bad_argument(params, 2,
                                   "Error: Worker Get FString@File was given the count %d; a count must be 0 to %d\n",
                                   n, INT32_MAX - 1);
    }
    datum* f = own_file(params);
    file_record* rec = record_of(f);
    if (!can_advance(f, static_cast<uint64_t>(n))) return past_limit_error(params, 2, "Get FString@File", rec);
    datum* text = new_datum_by_id(STRING_ID, UNION_GENERIC, n + 1, context_program(ctx));
    memset(text->c.generic.data, 0, static_cast<size_t>(n) + 1);
    if (n > 0) {
        bool opened;
        {
            std::lock_guard<std::mutex> hold(rec->lock);
            opened = open_for_reading(rec);
            if (opened && rec->descriptor >= 0) {
                platform_file_read_at(rec->descriptor, text->c.generic.data, n, payload_of(f)->position);
            }
        }
        if (!opened) {
            release_ref(text);
            return too_large_error(params, 2, "Get FString@File", rec);
        }
        payload_of(f)->position += static_cast<uint32_t>(n);
    }
    release_ref(params[1]);
    params[1] = text;
    return 0;
}

// Text up to the first occurrence of the delimiter (a String, a Whole Number byte or a List of them), read in
// blocks under the record's lock; the position moves past the occurrence, or to the end when there is none.
int32_t file_get_dstring(datum** params, exec_context* ctx) {
    datum* f = own_file(params);
    file_record* rec = record_of(f);
    std::vector<delimiter_pattern> patterns = delimiters_of(params[1]);
    uint32_t position = payload_of(f)->position;
    read_outcome outcome = read_outcome::READ;
    delimited_result r{};
    {
        std::lock_guard<std::mutex> hold(rec->lock);
        if (!open_for_reading(rec)) {
            outcome = read_outcome::TOO_LARGE;
        } else if (position >= rec->size) {
            outcome = read_outcome::AT_END;
        } else {
            file_source_state state{rec, position};
            int64_t limit = std::min<int64_t>(STRING_TEXT_LIMIT, static_cast<int64_t>(POSITION_LIMIT - position));
            r = read_delimited(patterns, byte_source{peek_file, consume_file, &state}, limit);
        }
    }
    if (outcome == read_outcome::TOO_LARGE) return too_large_error(params, 2, "Get DString@File", rec);
    if (outcome == read_outcome::AT_END) {
        release_inputs(params, 2);
        params[3] = new_yes_no(true, context_program(ctx));
        return 0;
    }
    if (r.end == delimited_end::TOO_LONG) {
        if (r.taken < STRING_TEXT_LIMIT) return past_limit_error(params, 2, "Get DString@File", rec);
        std::string name = rec->name;
        release_inputs(params, 2);
        return fatal_error(-1, "Error: Worker Get DString@File found no delimiter in %lld bytes of %s, more than a "
                           "String holds\n", static_cast<long long>(r.taken), name.c_str());
    }
    payload_of(f)->position += static_cast<uint32_t>(r.taken);
    deliver_delimited(params, ctx, r, patterns);
    return 0;
}

int32_t file_get_byte(datum** params, exec_context* ctx) { return get_number(params, ctx, 1, "Get Byte@File"); }
int32_t file_get_word(datum** params, exec_context* ctx) { return get_number(params, ctx, 2, "Get Word@File"); }
int32_t file_get_long(datum** params, exec_context* ctx) { return get_number(params, ctx, 4, "Get Long@File"); }

// Writes the String's text at the position, over what was there; the position moves past what was written.
int32_t file_put_string(datum** params, exec_context*) {
    datum* f = own_file(params);
    file_record* rec = record_of(f);
    datum* s = params[1];
    std::string_view text = string_text(s);
    int64_t length = static_cast<int64_t>(text.size());
    read_outcome outcome = read_outcome::READ;
    {
        std::lock_guard<std::mutex> hold(rec->lock);
        file_payload* p = payload_of(f);
        if (!open_for_writing(rec)) {
            outcome = read_outcome::TOO_LARGE;
        } else if (rec->mode == FILE_WRITE && length > 0) {
            if (!can_advance(f, static_cast<uint64_t>(length))) {
                outcome = read_outcome::PAST_LIMIT;
            } else {
                int64_t written = platform_file_write_at(rec->descriptor, text.data(), length, p->position);
                p->position += static_cast<uint32_t>(written);
                if (p->position > rec->size) rec->size = p->position;
            }
        }
    }
    if (outcome == read_outcome::TOO_LARGE) return too_large_error(params, 2, "Put String@File", rec);
    if (outcome == read_outcome::PAST_LIMIT) return past_limit_error(params, 2, "Put String@File", rec);
    release_ref(s);
    params[1] = nullptr;
    return 0;
}

// The size of the file; the File is used up.
int32_t file_length(datum** params, exec_context* ctx) {
    file_record* rec = record_of(params[0]);
    bool opened;
    uint32_t size;
    {
        std::lock_guard<std::mutex> hold(rec->lock);
        opened = open_for_reading(rec);
        size = rec->size;
    }
    if (!opened) return too_large_error(params, 1, "Length@File", rec);
    if (size > INT32_MAX) {
        std::string name = rec->name;
        release_inputs(params, 1);
        return fatal_error(-1, "Error: Worker Length@File: the size of %s, %u bytes, is too large for a Whole Number\n",
                           name.c_str(), size);
    }
    release_ref(params[0]);
    params[0] = new_whole_number(static_cast<int32_t>(size), context_program(ctx));
    return 0;
}

namespace {

constexpr uint16_t F = FILE_ID;

constexpr builtin_row FILE_ROWS[] = {
    {"<String@File", 1, 1, 0, file_from_string, {STRING_ID}},
    {"Get FString@File", 2, 2, 0, file_get_fstring, {F, WHOLE_NUMBER_ID}},
    {"Get DString@File", 2, 4, 0, file_get_dstring, {F, ANY_TYPE_ID}},
    {"Get Byte@File", 1, 3, 0, file_get_byte, {F}},
    {"Get Word@File", 1, 3, 0, file_get_word, {F}},
    {"Get Long@File", 1, 3, 0, file_get_long, {F}},
    {"Put String@File", 2, 1, 0, file_put_string, {F, STRING_ID}},
    {"Length@File", 1, 1, 0, file_length, {F}},
};

}  // namespace

void register_files(program* prog) {
    company* file = create_builtin_company(prog, "File", 7, 0);
    file->ops = &file_datum_ops;
    register_rows(prog, FILE_ROWS);
}
