#include "builtins/delimited_read.h"

#include <algorithm>
#include <cstring>

#include "model/program.h"
#include "runtime/datum.h"
#include "values/company_ids.h"
#include "values/list.h"
#include "values/string.h"

namespace {

// Borrows d. The pattern of one String or Whole Number delimiter; false when it can match nothing.
bool pattern_of(datum* d, delimiter_pattern* out) {
    if (!d || !d->company) return false;
    if (d->company->type_id == STRING_ID) {
        std::string_view text = string_text(d);
        if (text.empty()) return false;
        out->bytes.assign(text);
    } else if (d->company->type_id == WHOLE_NUMBER_ID) {
        int32_t value = d->c.integers.num_a;
        // a byte is compared as a signed 8-bit number, so only -128 .. 127 can match
        if (value < INT8_MIN || value > INT8_MAX) return false;
        out->bytes.assign(1, static_cast<char>(static_cast<int8_t>(value)));
    } else {
        return false;
    }
    out->value = d;
    return true;
}

// The state of one pattern's search: how much of it the last bytes match, and its prefix table.
struct pattern_search {
    const std::string* bytes;
    std::vector<int32_t> border;  // border[i]: length of the longest proper prefix that is a suffix of bytes[0..i]
    int32_t matched = 0;
};

std::vector<int32_t> borders_of(const std::string& p) {
    std::vector<int32_t> border(p.size(), 0);
    for (size_t i = 1; i < p.size(); ++i) {
        int32_t k = border[i - 1];
        while (k > 0 && p[i] != p[static_cast<size_t>(k)]) k = border[static_cast<size_t>(k) - 1];
        if (p[i] == p[static_cast<size_t>(k)]) ++k;
        border[i] = k;
    }
    return border;
}

// Feeds one byte to a search; true when the pattern's last byte has just matched. A failed partial match falls
// back to the longest part of it that can still begin an occurrence, so aab is found in aaab.
bool feed(pattern_search& s, char byte) {
    const std::string& p = *s.bytes;
    while (s.matched > 0 && p[static_cast<size_t>(s.matched)] != byte) {
        s.matched = s.border[static_cast<size_t>(s.matched) - 1];
    }
    if (p[static_cast<size_t>(s.matched)] == byte) ++s.matched;
    if (s.matched < static_cast<int32_t>(p.size())) return false;
    s.matched = s.border[static_cast<size_t>(s.matched) - 1];
    return true;
}

// The index in block of the byte on which some pattern's occurrence ends first, or -1; *winner is that pattern,
// the first one in order when several end on that byte.
int32_t scan_block(std::vector<pattern_search>& searches, const char* block, int32_t count, int32_t* winner) {
    if (searches.size() == 1 && searches[0].bytes->size() == 1) {
        const void* hit = memchr(block, (*searches[0].bytes)[0], static_cast<size_t>(count));
        if (!hit) return -1;
        *winner = 0;
        return static_cast<int32_t>(static_cast<const char*>(hit) - block);
    }
    for (int32_t i = 0; i < count; ++i) {
        for (size_t k = 0; k < searches.size(); ++k) {
            if (feed(searches[k], block[i])) {
                *winner = static_cast<int32_t>(k);
                return i;
            }
        }
    }
    return -1;
}

}  // namespace

std::vector<delimiter_pattern> delimiters_of(datum* delim) {
    std::vector<delimiter_pattern> patterns;
    delimiter_pattern p{};
    if (delim && delim->company && delim->company->type_id == LIST_ID && delim->c.generic.data) {
        const list_payload* list = list_payload_of(delim);
        for (int32_t i = 0; i < list->num_entries; ++i) {
            if (pattern_of(list->entries[i], &p)) patterns.push_back(p);
        }
    } else if (pattern_of(delim, &p)) {
        patterns.push_back(p);
    }
    return patterns;
}

delimited_result read_delimited(const std::vector<delimiter_pattern>& patterns, const byte_source& src,
                                int64_t max_taken) {
    std::vector<pattern_search> searches;
    searches.reserve(patterns.size());
    for (const delimiter_pattern& p : patterns) searches.push_back({&p.bytes, borders_of(p.bytes)});

    delimited_result result{delimited_end::SOURCE_ENDED, {}, 0, -1};
    char block[DELIMITED_BLOCK];
    for (;;) {
        int64_t room = max_taken - result.taken;
        // at the limit, one more byte tells a source that ends there from one that goes on
        int32_t want = room > 0 ? static_cast<int32_t>(std::min<int64_t>(DELIMITED_BLOCK, room)) : 1;
        int32_t got = src.peek(src.state, block, want);
        if (got <= 0) {
            result.end = got == 0 ? delimited_end::SOURCE_ENDED : delimited_end::SOURCE_FAILED;
            return result;
        }
        if (room <= 0) {
            result.end = delimited_end::TOO_LONG;
            return result;
        }
        int32_t winner = -1;
        int32_t last = scan_block(searches, block, got, &winner);
        int32_t keep = last < 0 ? got : last + 1;
        src.consume(src.state, keep);
        result.data.append(block, static_cast<size_t>(keep));
        result.taken += keep;
        if (last >= 0) {
            // the occurrence may have begun in an earlier block; the data ends where it began
            result.data.resize(result.data.size() - patterns[static_cast<size_t>(winner)].bytes.size());
            result.end = delimited_end::FOUND;
            result.winner = winner;
            return result;
        }
    }
}
