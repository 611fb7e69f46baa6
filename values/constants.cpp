// Constant literals: Yes, No, numbers, strings with backslash escapes, and list constants in braces.
#include "values/constants.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/datum.h"
#include "values/company.h"
#include "values/company_ids.h"
#include "values/list.h"
#include "values/scalar.h"

namespace {

std::string_view text_of(const char* text, int32_t length) {
    if (!text) return {};
    return length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(length));
}

enum class number_class { undecided, whole, real, text };

// A digit decides "whole"; the first "." turns whole into real; a second "." or any other character makes text.
number_class classify_number(std::string_view text) {
    number_class cls = number_class::undecided;
    int dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (cls == number_class::undecided) cls = number_class::whole;
        } else if (c == '.') {
            ++dots;
            if (dots == 1) {
                if (cls == number_class::whole) cls = number_class::real;
            } else {
                cls = number_class::text;  // the examination goes on, but nothing changes the class again
            }
        } else {
            return number_class::text;
        }
    }
    return cls;
}

// Reads the text as the 32-bit C library's atol does: a value beyond the 32-bit range stays at its limit.
int32_t whole_value(const std::string& text) {
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Returns an owned Whole Number, Real Number or String datum for a text that is none of the other forms.
datum* make_plain_constant(std::string_view text, program* prog) {
    number_class cls = classify_number(text);
    if (cls == number_class::whole) return new_whole_number(whole_value(std::string(text)), prog);
    if (cls == number_class::real) return new_real_number(strtod(std::string(text).c_str(), nullptr), prog);
    return make_string_constant(text.data(), static_cast<int32_t>(text.size()), prog);
}

// Returns an owned datum for one element or whole text that does not start with "{".
datum* make_scalar_constant(std::string_view text, program* prog) {
    if (text == "Yes") return new_yes_no(true, prog);
    if (text == "No") return new_yes_no(false, prog);
    if (!text.empty() && text[0] == '"') {
        // the last character is taken to be the closing quote
        std::string_view inner = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
        return make_string_constant(inner.data(), static_cast<int32_t>(inner.size()), prog);
    }
    return make_plain_constant(text, prog);
}

// Takes over value and appends it to *list (which may be replaced by the append).
void append_to(datum*& list, datum* value) {
    datum* params[2] = {list, value};
    list_append(params, nullptr);
    list = params[0];
}

// One open list constant while a nested one is read.
struct open_list {
    datum* list;          // owned
    size_t contents;      // position just after its "{"
    size_t element;       // start of the current element
    int32_t plain_depth;  // braces inside an element that do not start a list of their own
    bool nested_done;     // the current element was a nested list, already appended; the rest of it is ignored
};

// Ends the current element of top at position end and appends it, unless it was a nested list (already appended)
// or the braces held nothing at all.
void finish_element(open_list& top, std::string_view text, size_t end, bool last, program* prog) {
    if (top.nested_done) return;
    if (last && end == top.contents && top.element == top.contents) return;  // «{}»
    append_to(top.list, make_scalar_constant(text.substr(top.element, end - top.element), prog));
}

// Returns an owned List for a text that starts with "{". Nested lists are read in the same single scan with a
// stack of open lists, so deep nesting costs heap, not C stack. A nested list is an element that starts with "{";
// whatever follows its closing "}" up to the element's end is ignored, as is everything after the outer "}".
datum* make_list_constant(std::string_view text, program* prog) {
    std::vector<open_list> open;
    open.push_back(open_list{new_list(prog), 1, 1, 0, false});
    bool in_quote = false;
    size_t pos = 1;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '\\') {
            ++pos;  // the next character is plain
            continue;
        }
        if (c == '"') {
            in_quote = !in_quote;
            continue;
        }
        if (in_quote) continue;
        open_list& top = open.back();
        if (c == '{') {
            if (top.plain_depth == 0 && !top.nested_done && pos == top.element) {
                open.push_back(open_list{new_list(prog), pos + 1, pos + 1, 0, false});
            } else {
                ++top.plain_depth;
            }
        } else if (c == '}') {
            if (top.plain_depth > 0) {
                --top.plain_depth;
                continue;
            }
            finish_element(top, text, pos, true, prog);
            if (open.size() == 1) break;
            datum* done = top.list;
            open.pop_back();
            append_to(open.back().list, done);
            open.back().nested_done = true;
        } else if (c == ',' && top.plain_depth == 0) {
            finish_element(top, text, pos, false, prog);
            top.element = pos + 1;
            top.nested_done = false;
        }
    }
    if (pos >= text.size()) {
        // the text ended before every list was closed: each open list ends at the end of the text
        size_t end = text.size();
        while (open.size() > 1) {
            finish_element(open.back(), text, end, true, prog);
            datum* done = open.back().list;
            open.pop_back();
            append_to(open.back().list, done);
            open.back().nested_done = true;
        }
        finish_element(open.back(), text, end, true, prog);
    }
    return open.front().list;
}

}  // namespace

datum* make_constant(const char* text, int32_t length, program* prog) {
    std::string_view t = text_of(text, length);
    if (!t.empty() && t[0] == '{') return make_list_constant(t, prog);
    return make_scalar_constant(t, prog);
}

datum* make_string_constant(const char* text, int32_t length, program* prog) {
    std::string_view t = text_of(text, length);
    // a backslash and the character after it give one character; a backslash at the very end gives nothing
    size_t count = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\') {
            if (i + 1 >= t.size()) break;
            ++i;
        }
        ++count;
    }
    datum* s = new_datum_by_id(STRING_ID, UNION_GENERIC, static_cast<int32_t>(count + 1), prog);
    auto* out = static_cast<char*>(s->c.generic.data);
    size_t n = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\\') {
            if (i + 1 >= t.size()) break;
            c = t[++i];
            switch (c) {
                case '0': c = '\0'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                default: break;
            }
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return s;
}
