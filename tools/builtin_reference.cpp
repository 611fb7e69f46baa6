// The builtin reference's signature lines, from the definitions that the registry made, and the check of the
// document against them.
#include "tools/builtin_reference.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "values/company_ids.h"
#include "model/program.h"
#include "model/worker_def.h"

namespace {

// The space at the end of each prefix keeps the two apart: "### x" has '#' where this one needs a
// space, so no line matches both and the tests can stand in either order.
constexpr std::string_view GROUP_PREFIX = "## ";
constexpr std::string_view ENTRY_PREFIX = "### ";

struct group {
    std::string heading;
    std::vector<std::string> entries;
};

// Takes the ids from WINDOW_ID to INPUT_BOX_ID, both included, as one unbroken range. When
// WINDOWED_BUILD is false, no id passes and no heading gets the mark.
bool windowed_only_company(uint16_t id) { return WINDOWED_BUILD && id >= WINDOW_ID && id <= INPUT_BOX_ID; }

std::string input_list(const worker_def* def, program* prog) {
    std::string text;
    for (int32_t i = 0; i < def->num_inputs; ++i) {
        if (i > 0) text += ", ";
        // A definition without an input_types array still lists one "Any" for each input.
        uint16_t id = def->input_types ? def->input_types[i] : ANY_TYPE_ID;
        // The range test has to come before companylist is indexed; an id at or past num_companies
        // also prints as "Any".
        if (id == ANY_TYPE_ID || id >= prog->num_companies) {
            text += "Any";
        } else {
            text += prog->companylist[id].name;
        }
    }
    return text;
}

std::string output_count(int32_t outputs) {
    if (outputs == 0) return "no outputs";
    return std::to_string(outputs) + (outputs == 1 ? " output" : " outputs");
}

// A worker named foo with two untyped inputs and one output gives "### `foo[Any, Any]` → 1
// output". The magic note is part of the line, so the check compares it too.
std::string signature(const worker_def* def, program* prog) {
    std::string line = std::string(ENTRY_PREFIX) + "`" + def->name + "[" + input_list(def, prog) + "]` → " +
                       output_count(def->num_outputs);
    if ((def->type & TYPE_MASK) == TYPE_MAGIC) line += " (magic: the method of input 0's company)";
    return line;
}

// The company a method belongs to: the one named after the first "@", as create_worker attaches it.
const company* method_company(const worker_def* def, program* prog) {
    // Everything after the first '@' is looked up as the company name. A null result makes
    // reference_signatures treat the worker as a plain one.
    const char* at = std::strchr(def->name, '@');
    return at ? find_company_by_name(prog, at + 1) : nullptr;
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The size test comes first because the subtraction would wrap for a text shorter than the suffix,
// and substr would then throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_heading(std::string_view line) { return starts_with(line, GROUP_PREFIX) || starts_with(line, ENTRY_PREFIX); }

// The views point into text, so its buffer must outlive them. "a\n\nb\n" gives "a", "" and "b": a
// newline at the very end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(0, end));
        // For a last line without a newline, end + 1 is one past the size, and remove_prefix must
        // not be given more than the size.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// The key by which the update finds a heading's text again: a group by its line, an entry by its worker's name.
std::string heading_key(std::string_view line) {
    if (!starts_with(line, ENTRY_PREFIX)) return std::string(line);
    // "### `foo[Any]` → 1 output" has the key "### `foo", so changed inputs or outputs leave the
    // key alone. Without a bracket, find gives npos and the whole line is the key.
    size_t bracket = line.find('[');
    return std::string(line.substr(0, bracket));
}

// Entries (### lines) whose text up to the next heading is blank.
std::vector<std::string> undescribed_entries(std::string_view document, bool console_only) {
    std::vector<std::string> found;
    std::string open_entry;
    bool described = true;
    bool skipping = false;
    auto close_entry = [&] {
        // An empty open_entry means that no entry is waiting: before the first one, under a group
        // heading, or in a skipped group.
        if (!open_entry.empty() && !described) found.push_back(open_entry);
        open_entry.clear();
    };
    for (std::string_view line : split_lines(document)) {
        if (is_heading(line)) {
            close_entry();
            // Only a group heading changes skipping, so the choice holds for every entry up to the
            // next group.
            if (starts_with(line, GROUP_PREFIX)) skipping = console_only && ends_with(line, WINDOWED_ONLY_MARK);
            if (starts_with(line, ENTRY_PREFIX) && !skipping) {
                open_entry = std::string(line);
                described = false;
            }
        } else if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
            described = true;
        }
    }
    // The last entry has no heading after it to close it.
    close_entry();
    return found;
}

}  // namespace

std::vector<std::string> reference_signatures(program* prog) {
    group general{std::string(GROUP_PREFIX) + "General workers", {}};
    std::vector<group> companies;
    // Groups are added in id order, companies without methods included, so a group's position
    // equals its company's type id; the lookup by comp->type_id below needs this.
    for (int32_t id = 0; id < prog->num_companies; ++id) {
        std::string heading = std::string(GROUP_PREFIX) + prog->companylist[id].name;
        if (windowed_only_company(static_cast<uint16_t>(id))) heading += WINDOWED_ONLY_MARK;
        companies.push_back(group{heading, {}});
    }
    // Points into companies, which must not grow from here on, or the pointer would dangle.
    group* last_method_group = nullptr;
    for_each_def(prog, [&](worker_def* def) {
        const company* comp = method_company(def, prog);
        if (comp) {
            last_method_group = &companies[comp->type_id];
            last_method_group->entries.push_back(signature(def, prog));
        } else {
            (last_method_group ? last_method_group : &general)->entries.push_back(signature(def, prog));
        }
    });
    std::vector<std::string> lines;
    auto add_group = [&](const group& g) {
        lines.push_back(g.heading);
        lines.insert(lines.end(), g.entries.begin(), g.entries.end());
    };
    add_group(general);
    for (const group& g : companies) add_group(g);
    return lines;
}

std::vector<std::string> document_signatures(std::string_view document, bool console_only) {
    std::vector<std::string> lines;
    bool skipping = false;
    for (std::string_view line : split_lines(document)) {
        // Decided before the line is added, so a marked group's own heading is left out along with
        // its entries.
        if (starts_with(line, GROUP_PREFIX)) skipping = console_only && ends_with(line, WINDOWED_ONLY_MARK);
        if (is_heading(line) && !skipping) lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> reference_problems(std::string_view document, const std::vector<std::string>& signatures,
                                            bool console_only) {
    std::vector<std::string> written = document_signatures(document, console_only);
    std::set<std::string> in_document(written.begin(), written.end());
    std::set<std::string> in_tables(signatures.begin(), signatures.end());
    std::vector<std::string> problems;
    for (const std::string& line : signatures) {
        if (!in_document.count(line)) problems.push_back("missing from the document: " + line);
    }
    for (const std::string& line : written) {
        if (!in_tables.count(line)) problems.push_back("not in the registration tables: " + line);
    }
    // Order is compared only when neither side lacks a line; otherwise one missing heading would
    // shift all later lines and be reported a second time as wrong order.
    if (problems.empty() && written != signatures) {
        auto [tables_at, document_at] = std::mismatch(signatures.begin(), signatures.end(), written.begin());
        problems.push_back("out of order: the tables give " + *tables_at + " where the document has " +
                           *document_at);
    }
    for (const std::string& line : undescribed_entries(document, console_only)) {
        problems.push_back("no description under: " + line);
    }
    return problems;
}

std::string updated_reference(std::string_view document, const std::vector<std::string>& signatures) {
    std::string intro;
    std::map<std::string, std::string> texts;  // heading key -> the lines under the heading
    // Lines before the first heading collect in intro; after that, current points at the text of
    // the latest heading.
    std::string* current = &intro;
    for (std::string_view line : split_lines(document)) {
        if (is_heading(line)) {
            // Headings with the same key share one text, to which their lines are added in
            // document order.
            current = &texts[heading_key(line)];
            continue;
        }
        *current += line;
        *current += '\n';
    }
    std::string result = intro;
    for (const std::string& line : signatures) {
        result += line + "\n";
        // Only texts whose key matches a signature are copied, so the text under a heading that is
        // gone is dropped. A new heading gets one blank line.
        auto found = texts.find(heading_key(line));
        result += found != texts.end() ? found->second : "\n";
    }
    return result;
}
