// Company blocks: each declaration, one per line, adds a room laid out after the previous one.
#include "parser/company_parser.h"

#include <cstring>
#include <string>
#include <string_view>

#include "model/program.h"
#include "parser/parse_report.h"

namespace {

size_t skip_blanks(std::string_view text, size_t pos) {
    while (pos < text.size() && is_blank_char(text[pos])) ++pos;
    return pos;
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && is_blank_char(text[end - 1])) --end;
    return text.substr(0, end);
}

int16_t room_type_named(std::string_view type) {
    if (type == "Byte") return ROOM_BYTE;
    if (type == "Word") return ROOM_WORD;
    if (type == "Long") return ROOM_LONG;
    return ROOM_DATUM;
}

void add_room(company* comp, std::string_view name, int16_t type) {
    std::string copy(name);
    add_comp_room(comp, copy.c_str(), -1, -1, type, type);
}

// The position of the first "::" or line feed at or after pos, whichever comes first (or the end).
size_t find_type_end(std::string_view text, size_t pos) {
    for (; pos < text.size(); ++pos) {
        if (text[pos] == '\n') return pos;
        if (text[pos] == ':' && pos + 1 < text.size() && text[pos + 1] == ':') return pos;
    }
    return pos;
}

}  // namespace

void parse_company(const char* name, const char* block, int32_t length, program* prog) {
    // a company keeps at most MAX_NAME_LENGTH characters of its name: two longer names that begin alike would be one
    if (strlen(name) > static_cast<size_t>(MAX_NAME_LENGTH)) {
        parse_fail(report_target::printed, -1,
                   parse_text("Error: The name of Company %.40s... is %zu characters long; a name holds at most %d\n",
                              name, strlen(name), static_cast<int>(MAX_NAME_LENGTH)));
    }
    company* comp = create_company(prog, name, 0, 0, 1);
    if (!comp) {
        parse_fail_at(nullptr, "one company too many: a program holds at most " +
                                   std::to_string(prog->company_storage) + " companies",
                      report_target::printed, -1,
                   parse_text("Error: Company %s cannot be created: a program holds at most %d companies\n", name,
                              prog->company_storage));
    }
    std::string_view text(block ? block : "", block && length > 0 ? static_cast<size_t>(length) : 0);
    size_t pos = skip_blanks(text, 0);
    while (pos < text.size()) {
        size_t type_end = find_type_end(text, pos);
        if (type_end < text.size() && text[type_end] == ':') {
            // «Type::Name»: the name may begin on a later line, and runs to the line feed after its beginning
            std::string_view type = text.substr(pos, type_end - pos);
            size_t name_start = skip_blanks(text, type_end + 2);
            size_t name_end = text.find('\n', name_start);
            if (name_end == std::string_view::npos) name_end = text.size();
            add_room(comp, trim_end(text.substr(name_start, name_end - name_start)), room_type_named(type));
            pos = name_end;
        } else {
            add_room(comp, trim_end(text.substr(pos, type_end - pos)), ROOM_DATUM);
            pos = type_end;
        }
        pos = skip_blanks(text, pos);
    }
}
