// The places of entries and definitions, noted while the loader parses and kept for karovel_check.
#include "model/source_places.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/source_location.h"

namespace {

struct places_record {
    bool kept = false;
    std::set<std::string> file_names;  // the texts that every source_place's file points into
    std::map<std::tuple<const worker_def*, int32_t, entry_use>, source_place> entries;
    std::map<const worker_def*, source_place> definitions;
    // where each line of the text being parsed starts, so that a place is found without counting from the start
    // (output targets come before their expression, so the places noted do not only move forward)
    std::string_view indexed_text;
    std::string indexed_name;
    std::vector<size_t> line_starts;
};

places_record& places() {
    static places_record record;
    return record;
}

void index_lines(places_record& r, const load_source& source) {
    if (r.indexed_text.data() == source.text.data() && r.indexed_text.size() == source.text.size() &&
        r.indexed_name == source.name)
        return;
    r.indexed_text = source.text;
    r.indexed_name = source.name;
    r.line_starts.assign(1, 0);
    for (size_t i = 0; i < source.text.size(); ++i) {
        if (source.text[i] == '\n') r.line_starts.push_back(i + 1);
    }
}

// The place of at in the file being parsed; line 0 when at is not in it. Lines and columns count from 1, a column
// in bytes, as the load errors count them.
source_place place_of(const char* at) {
    places_record& r = places();
    load_source source = current_load_source();
    if (source.name.empty() || !at || at < source.text.data() || at > source.text.data() + source.text.size())
        return source_place{nullptr, 0, 0};
    index_lines(r, source);
    const char* file = r.file_names.emplace(source.name).first->c_str();
    size_t offset = static_cast<size_t>(at - source.text.data());
    auto next_line = std::upper_bound(r.line_starts.begin(), r.line_starts.end(), offset);
    size_t line = static_cast<size_t>(next_line - r.line_starts.begin());
    size_t column = offset - r.line_starts[line - 1] + 1;
    return source_place{file, static_cast<int>(line), static_cast<int>(column)};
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
