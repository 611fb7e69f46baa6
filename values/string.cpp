#include "values/string.h"

#include <cstring>

#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company.h"
#include "values/company_ids.h"

namespace {

char* bytes_of(datum* s) { return static_cast<char*>(s->c.generic.data); }

}  // namespace

std::string_view string_text(const datum* s) {
    if (!s || s->union_type != UNION_GENERIC || !s->c.generic.data || s->c.generic.len <= 1) return {};
    return {static_cast<const char*>(s->c.generic.data), static_cast<size_t>(s->c.generic.len - 1)};
}

datum* make_string_of(company* string_comp, const char* text, int32_t length) {
    if (length < 0) length = static_cast<int32_t>(std::strlen(text));
    datum* s = new_datum(string_comp, UNION_GENERIC, length + 1);
    if (length > 0) std::memcpy(bytes_of(s), text, static_cast<size_t>(length));
    bytes_of(s)[length] = 0;
    return s;
}

datum* make_string(const char* text, int32_t length, program* prog) {
    return make_string_of(value_company(prog, STRING_ID), text, length);
}

int32_t string_too_long_error(datum** params, int32_t count, const char* method, int64_t length) {
    release_inputs(params, count);
    return fatal_error(-1, "Error: Worker %s would make a String of %lld bytes, more than the %lld a String can hold\n",
                       method, static_cast<long long>(length), static_cast<long long>(STRING_MAX_LENGTH));
}

int32_t kvl_append(datum** params, exec_context*) {
    datum* a = params[0];
    datum* b = params[1];
    int32_t la = static_cast<int32_t>(string_text(a).size());
    std::string_view tb = string_text(b);
    int64_t total = static_cast<int64_t>(la) + static_cast<int64_t>(tb.size());
    if (total > STRING_MAX_LENGTH) return string_too_long_error(params, 2, "Append@String", total);
    int32_t lb = static_cast<int32_t>(tb.size());
    // a held once grows where it is (nobody else can see it change), so a loop of appends is linear; a shared one
    // is copied. b stays readable meanwhile even when it is a itself: then a is shared.
    datum* out = copy_datum(a, la + lb + 1);
    if (lb > 0) std::memcpy(bytes_of(out) + la, tb.data(), static_cast<size_t>(lb));
    bytes_of(out)[la + lb] = 0;
    release_ref(b);
    params[0] = out;
    params[1] = nullptr;
    return 0;
}
