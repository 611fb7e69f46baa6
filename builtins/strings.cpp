// The String methods. What a String is, its text, make_string and Append are in values/string.h.
#include "builtins/strings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "builtins/family.h"
#include "engine/exec_context.h"
#include "model/program.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/list.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

// The accessors borrow the String.
char* bytes_of(datum* s) { return static_cast<char*>(s->c.generic.data); }
int32_t text_length(const datum* s) { return static_cast<int32_t>(string_text(s).size()); }

company* string_company(exec_context* ctx) { return value_company(context_program(ctx), STRING_ID); }

// Takes over both Strings; params[0] becomes a new Yes No holding test(strcmp(a, b)).
template <typename Test>
int32_t compare_strings(datum** params, exec_context* ctx, Test test) {
    bool yes = test(std::strcmp(string_c_text(params[0]), string_c_text(params[1])));
    release_ref(params[0]);
    release_ref(params[1]);
    params[1] = nullptr;
    params[0] = new_yes_no(yes, context_program(ctx));
    return 0;
}

// Borrows r: a String, or an object of a company with rooms, whose heap block is a plain record of bytes.
bool has_byte_block(const datum* r) {
    if (r->union_type != UNION_GENERIC || !r->c.generic.data || r->c.generic.len <= 0) return false;
    return r->company->type_id == STRING_ID || r->company->build_size > 0;
}

// Borrows r: a record whose block may be overwritten with any bytes, since no room of it holds a pointer.
bool can_take_bytes(const datum* r) {
    if (!has_byte_block(r)) return false;
    const company* comp = r->company;
    for (int32_t i = 0; i < comp->num_rooms; ++i) {
        for (int16_t type : {comp->room_list[i].get_func_type, comp->room_list[i].set_func_type})
            if (type == ROOM_DATUM || type == ROOM_CSTRING_PTR || type == ROOM_PSTRING_PTR) return false;
    }
    return true;
}

// Appends the pieces of text split at every place delim occurs. After a partial match breaks, the scan goes on
// one byte after the byte where that match began, so no place of the delimiter is missed.
void split_into(datum** list_params, company* string_comp, const char* text, int32_t n, const char* delim,
                int32_t d) {
    auto append_piece = [&](int32_t start, int32_t length) {
        list_params[1] = make_string_of(string_comp, text + start, length);
        list_append(list_params, nullptr);
    };
    int32_t start = 0, matched = 0, i = 0;
    while (i < n) {
        if (d > 0 && text[i] == delim[matched]) {
            ++matched;
            ++i;
            if (matched == d) {
                append_piece(start, i - d - start);
                start = i;
                matched = 0;
            }
        } else if (matched > 0) {
            i = i - matched + 1;
            matched = 0;
        } else {
            ++i;
        }
    }
    if (n > 0) append_piece(start, n - start);
}

}  // namespace

bool raw_bytes_readable(const datum* r) { return has_byte_block(r); }

bool raw_bytes_writable(const datum* r) { return can_take_bytes(r); }

int32_t string_from_whole(datum** params, exec_context* ctx) {
    std::string text = std::to_string(params[0]->c.integers.num_a);
    release_ref(params[0]);
    params[0] = make_string_of(string_company(ctx), text.data(), static_cast<int32_t>(text.size()));
    return 0;
}

// The text "%f" gives: at most a sign, 309 integer digits, the point and 6 decimals, so 512 bytes always hold it.
int32_t string_from_real(datum** params, exec_context* ctx) {
    double value = params[0]->c.real;
    release_ref(params[0]);
    char text[512];
    int length = std::snprintf(text, sizeof text, "%f", value);
    params[0] = make_string_of(string_company(ctx), text, length);
    return 0;
}

int32_t string_from_yes_no(datum** params, exec_context* ctx) {
    bool yes = params[0]->c.integers.num_a != 0;
    release_ref(params[0]);
    params[0] = make_string_of(string_company(ctx), yes ? "Yes" : "No", -1);
    return 0;
}

int32_t string_equal(datum** params, exec_context* ctx) {
    return compare_strings(params, ctx, [](int c) { return c == 0; });
}

int32_t string_greater(datum** params, exec_context* ctx) {
    return compare_strings(params, ctx, [](int c) { return c > 0; });
}

int32_t string_less(datum** params, exec_context* ctx) {
    return compare_strings(params, ctx, [](int c) { return c < 0; });
}

int32_t string_split(datum** params, exec_context* ctx) {
    datum* s = params[0];
    datum* delim = params[1];
    datum* list_params[2] = {new_list(context_program(ctx)), nullptr};
    split_into(list_params, s->company, bytes_of(s), text_length(s), bytes_of(delim), text_length(delim));
    release_ref(s);
    release_ref(delim);
    params[0] = list_params[0];
    params[1] = nullptr;
    return 0;
}

// Output 0: what follows the bytes taken; output 1: r (made private) filled from the start of s. When s is
// shorter than r, only the bytes s has are copied. A String r keeps its closing zero.
int32_t string_get_raw(datum** params, exec_context*) {
    if (!can_take_bytes(params[1]))
        // the company's name outlives the inputs
        return report_bad_argument(params, 2, "Error: Worker Get Raw@String cannot fill a %s with bytes\n",
                                   params[1]->company->name);
    datum* s = params[0];
    datum* r = copy_datum(params[1], 0);
    int32_t wanted = r->company->type_id == STRING_ID ? text_length(r) : r->c.generic.len;
    int32_t taken = std::min(wanted, text_length(s));
    if (taken > 0) std::memcpy(bytes_of(r), bytes_of(s), static_cast<size_t>(taken));
    params[0] = make_string_of(s->company, bytes_of(s) + taken, text_length(s) - taken);
    params[1] = r;
    release_ref(s);
    return 0;
}

// The bytes of r's block (a String's closing zero included) go after the text of s.
int32_t string_put_raw(datum** params, exec_context*) {
    datum* r = params[1];
    if (!has_byte_block(r))
        return report_bad_argument(params, 2, "Error: Worker Put Raw@String cannot take the bytes of a %s\n",
                                   r->company->name);
    int32_t old_length = text_length(params[0]);
    int32_t count = r->c.generic.len;
    int64_t total = static_cast<int64_t>(old_length) + count;
    if (total > STRING_MAX_LENGTH) return string_too_long_error(params, 2, "Put Raw@String", total);
    datum* s = copy_datum(params[0], old_length + count + 1);
    std::memcpy(bytes_of(s) + old_length, bytes_of(r), static_cast<size_t>(count));
    bytes_of(s)[old_length + count] = 0;
    release_ref(r);
    params[0] = s;
    params[1] = nullptr;
    return 0;
}

// n is read as unsigned, so every negative n is past the end.
int32_t string_slice(datum** params, exec_context*) {
    uint32_t n = static_cast<uint32_t>(params[1]->c.integers.num_a);
    release_ref(params[1]);
    datum* s = params[0];
    int32_t length = text_length(s);
    if (n >= static_cast<uint32_t>(length)) {
        params[1] = make_string_of(s->company, "", 0);
        return 0;
    }
    int32_t cut = static_cast<int32_t>(n);
    params[1] = make_string_of(s->company, bytes_of(s) + cut, length - cut);
    s = copy_datum(s, cut + 1);
    bytes_of(s)[cut] = 0;
    params[0] = s;
    return 0;
}

int32_t string_reverse(datum** params, exec_context*) {
    datum* s = params[0];
    int32_t length = text_length(s);
    if (is_unshared(s)) {
        std::reverse(bytes_of(s), bytes_of(s) + length);
        return 0;
    }
    datum* out = new_datum(s->company, UNION_GENERIC, length + 1);
    std::reverse_copy(bytes_of(s), bytes_of(s) + length, bytes_of(out));
    bytes_of(out)[length] = 0;
    release_ref(s);
    params[0] = out;
    return 0;
}

int32_t string_length(datum** params, exec_context* ctx) {
    int32_t length = text_length(params[0]);
    release_ref(params[0]);
    params[0] = new_whole_number(length, context_program(ctx));
    return 0;
}

// The low 8 bits of b go after the text.
int32_t string_put_byte(datum** params, exec_context*) {
    auto byte = static_cast<char>(static_cast<uint32_t>(params[1]->c.integers.num_a) & 0xFFU);
    int32_t length = text_length(params[0]);
    if (length >= STRING_MAX_LENGTH) return string_too_long_error(params, 2, "Put Byte@String", int64_t{length} + 1);
    release_ref(params[1]);
    params[1] = nullptr;
    datum* s = copy_datum(params[0], length + 2);
    bytes_of(s)[length] = byte;
    bytes_of(s)[length + 1] = 0;
    params[0] = s;
    return 0;
}

namespace {

constexpr uint16_t S = STRING_ID;

constexpr builtin_row STRING_ROWS[] = {
    {"<Whole Number@String", 1, 1, 0, string_from_whole, {WHOLE_NUMBER_ID}},
    {"<Real Number@String", 1, 1, 0, string_from_real, {REAL_NUMBER_ID}},
    {"=@String", 2, 1, 0, string_equal, {S, S}},
    {"<Yes No@String", 1, 1, 0, string_from_yes_no, {YES_NO_ID}},
    {">@String", 2, 1, 0, string_greater, {S, S}},
    {"<@String", 2, 1, 0, string_less, {S, S}},
    {"Append@String", 2, 1, 0, kvl_append, {S, S}},
    {"Split@String", 2, 1, 0, string_split, {S, S}},
    {"Get Raw@String", 2, 2, 0, string_get_raw, {S, ANY_TYPE_ID}},
    {"Put Raw@String", 2, 1, 0, string_put_raw, {S, ANY_TYPE_ID}},
    {"Slice@String", 2, 2, 0, string_slice, {S, WHOLE_NUMBER_ID}},
    {"Reverse@String", 1, 1, 0, string_reverse, {S}},
    {"Length@String", 1, 1, 0, string_length, {S}},
    {"Put Byte@String", 2, 1, 0, string_put_byte, {S, WHOLE_NUMBER_ID}},
};

}  // namespace

void register_strings(program* prog) {
    create_builtin_company(prog, "String", 7, 0);
    register_rows(prog, STRING_ROWS);
}
