// The places of entries and definitions, noted while the loader parses and kept for karovel_check.
#include "model/source_places.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "model/source_location.h"

namespace {

struct places_record {
    bool kept = false;
    std::set<std::string> file_names;  // the texts that every source_place's file points into
    std::map<std::tuple<const worker_def*, int32_t, entry_use>, source_place> entries;
    std::map<const worker_def*, source_place> definitions;
    // the last place computed: the loader moves forward through a text, so the next one is counted from here
    const char* last_text = nullptr;
    const char* last_at = nullptr;
    text_place last_place{1, 1};
};

places_record& places() {
    static places_record record;
    return record;
}

// The place of at in the file being parsed; line 0 when at is not in it.
source_place place_of(const char* at) {
    places_record& r = places();
    load_source source = current_load_source();
    if (source.name.empty() || !at || at < source.text.data() || at > source.text.data() + source.text.size())
        return source_place{nullptr, 0, 0};
    const char* file = r.file_names.emplace(source.name).first->c_str();
    bool from_last = r.last_text == source.text.data() && r.last_at && r.last_at <= at;
    const char* from = from_last ? r.last_at : source.text.data();
    text_place p = from_last ? r.last_place : text_place{1, 1};
    for (const char* c = from; c < at; ++c) {
        if (*c == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    r.last_text = source.text.data();
    r.last_at = at;
    r.last_place = p;
    return source_place{file, p.line, p.column};
}

}  // namespace

void keep_source_places() { places().kept = true; }

bool source_places_kept() { return places().kept; }

void note_entry_place(const worker_def* def, int32_t entry, entry_use use, const char* at) {
    places_record& r = places();
    if (!r.kept) return;
    auto key = std::make_tuple(def, entry, use);
    if (r.entries.count(key)) return;
    source_place p = place_of(at);
    if (p.line > 0) r.entries.emplace(key, p);
}

void note_definition_place(const worker_def* def, const char* at) {
    places_record& r = places();
    if (!r.kept) return;
    source_place p = place_of(at);
    if (p.line > 0) r.definitions[def] = p;
}

void forget_source_places(const worker_def* def) {
    places_record& r = places();
    if (!r.kept) return;
    r.definitions.erase(def);
    auto first = r.entries.lower_bound(std::make_tuple(def, INT32_MIN, entry_use::value));
    auto last = r.entries.upper_bound(std::make_tuple(def, INT32_MAX, entry_use::target));
    r.entries.erase(first, last);
}

source_place entry_place(const worker_def* def, int32_t entry, entry_use use) {
    const places_record& r = places();
    auto found = r.entries.find(std::make_tuple(def, entry, use));
    return found == r.entries.end() ? source_place{nullptr, 0, 0} : found->second;
}

source_place definition_place(const worker_def* def) {
    const places_record& r = places();
    auto found = r.definitions.find(def);
    return found == r.definitions.end() ? source_place{nullptr, 0, 0} : found->second;
}
