// Loading a program: the progress lines, the builtins, and the top-level parser. The first pass of a file creates
// its companies and definitions in source order and sets the bodies aside; then its imports are parsed into the
// same program; last, the second pass parses each body.
#include "parser/loader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/freeing.h"
#include "model/source_places.h"
#include "model/load_error.h"
#include "model/source_location.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "parser/body_parser.h"
#include "parser/company_parser.h"
#include "parser/parse_report.h"
#include "runtime/datum.h"
#include "runtime/progress.h"

namespace {

enum pass_state : int32_t {
    PASS_NULL,
    PASS_WORKER,
    PASS_BLOCK,
    PASS_STRING,
    PASS_STRING_LITERAL,
    PASS_LIST,
    PASS_STRING_IN_LIST,
    PASS_STRING_LITERAL_IN_LIST,
    PASS_COMMENT,
};

const char* const PASS_STATE_NAMES[] = {"Null", "Worker", "Block", "String", "String Literal", "List",
                                        "String in List", "String Literal in List", "Single Line Comment"};

constexpr int32_t MAX_IMPORTS = 32;
constexpr int32_t PROGRAM_SLOTS_PER_BLOCK = 100;
constexpr int32_t PROGRAM_COMPANIES = 40;
// A program file or import longer than this is refused: program texts are far smaller, and an endless file
// (/dev/zero) must not fill memory.
constexpr size_t MAX_PROGRAM_FILE_BYTES = size_t{256} << 20;

struct program_freer {
    void operator()(program* prog) const { free_program(prog); }
};

// What one load has parsed so far: a file already parsed into the program (by its resolved path) is not parsed
// again, so an import cycle or a file imported twice ends.
struct load_session {
    std::set<std::string> parsed_files;
};

// A definition whose body waits for the second pass. The record is kept as it was created: a later Main (from an
// imported file) takes slot 0 in its place, and the replaced body must still be parsed into its own body.
struct pending_body {
    worker_def* def;
    worker_def created;
    size_t start;
    size_t length;

    bool replaced() const { return def->implementation.body != created.implementation.body; }
};

struct header_info {
    std::string name;
    int32_t inputs = 0;
    int32_t outputs = 0;
};

std::string_view trim(std::string_view text) {
    size_t b = 0;
    while (b < text.size() && is_blank_char(text[b])) ++b;
    size_t e = text.size();
    while (e > b && is_blank_char(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// The number at the start of text as atoi reads it, held within the 32-bit range.
int32_t read_decimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= INT32_MAX) value = value * 10 + (text[i] - '0');
    }
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(negative ? -value : value);
}

// The header's text without its comments: a comment runs from "//" to its line end.
std::string without_comments(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
            if (i >= text.size()) break;
        }
        out.push_back(text[i]);
    }
    return out;
}

// «Name(inputs, outputs)»: every "(" gives the input count, every "," the output count (a later one wins); the
// name runs up to the first "(", blanks included.
header_info read_header(std::string_view raw) {
    std::string text = without_comments(raw);
    size_t end = text.size();
    while (end > 0 && is_blank_char(text[end - 1])) --end;
    text.resize(end);
    header_info h;
    h.name = text.substr(0, text.find('('));
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') h.inputs = read_decimal(std::string_view(text).substr(i + 1));
        else if (text[i] == ',') h.outputs = read_decimal(std::string_view(text).substr(i + 1));
    }
    return h;
}

// Store names separated by commas; empty names are left out.
std::vector<std::string> read_uses(std::string_view list) {
    std::vector<std::string> names;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        std::string_view name = trim(list.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                                        : comma - from));
        if (!name.empty()) names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return names;
}

void give_uses(worker_def* def, const std::vector<std::string>& uses) {
    if (uses.empty()) return;
    def->uses = static_cast<char**>(calloc(uses.size(), sizeof(char*)));
    for (size_t i = 0; i < uses.size(); ++i) def->uses[i] = strdup(uses[i].c_str());
    def->num_uses = static_cast<int32_t>(uses.size());
}

enum class file_read { READ, UNREADABLE, TOO_BIG };

// Reads a whole file of at most MAX_PROGRAM_FILE_BYTES; an endless one (a device, a pipe) is TOO_BIG once it has
// given one byte more.
file_read read_file(const char* path, std::string& contents) {
    FILE* f = fopen(path, "rb");
    if (!f) return file_read::UNREADABLE;
    contents.clear();
    char chunk[65536];
    size_t n;
    bool too_big = false;
    while (!too_big && (n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (contents.size() + n > MAX_PROGRAM_FILE_BYTES) too_big = true;
        else contents.append(chunk, n);
    }
    bool ok = !ferror(f);
    fclose(f);
    if (too_big) return file_read::TOO_BIG;
    return ok ? file_read::READ : file_read::UNREADABLE;
}

std::string too_big_text(const char* path) {
    return parse_text("Error: The program file %s is larger than the %zu bytes a program file may hold\n", path,
                      MAX_PROGRAM_FILE_BYTES);
}

// A program text holds no zero byte: it would end a name or a constant early without a word. Ends the load when
// the text has one, naming its line.
void check_no_zero_byte(std::string_view text, const char* path) {
    size_t zero = text.find('\0');
    if (zero == std::string_view::npos) return;
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(zero), '\n'));
    set_load_source({path, text});
    parse_fail_at(text.data() + zero, "a zero byte: program text cannot hold one", report_target::printed, -1,
               parse_text("Error: The program file %s holds a zero byte on line %zu; program text cannot hold one\n",
                          path, line));
}

// A UTF-8 byte order mark that an editor put before the text is not part of it.
std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view MARK = "\xEF\xBB\xBF";
    return text.substr(0, MARK.size()) == MARK ? text.substr(MARK.size()) : text;
}

std::string resolved_path(const char* path) {
    char* full = realpath(path, nullptr);
    if (!full) return path;
    std::string result(full);
    free(full);
    return result;
}


// The first pass over one file's text.
struct first_pass {
    first_pass(std::string_view t, program* p) : text(t), prog(p) {}
    first_pass(const first_pass&) = delete;
    first_pass& operator=(const first_pass&) = delete;
    // Bodies of replaced Mains that were never parsed (the load ended first) are freed here.
    ~first_pass() {
        for (pending_body& pending : bodies)
            if (pending.replaced()) free_definition(&pending.created);
    }

    std::string_view text;
    program* prog;

    int32_t state = PASS_NULL;
    int32_t saved_state = PASS_NULL;  // the state a comment returns to
    size_t item_start = 0;
    int32_t block_depth = 0;
    size_t last_close = std::string_view::npos;  // the "|" of the last ":|" inside the body
    int32_t list_depth = 0;
    bool header_blank = false;
    header_info header;
    std::vector<std::string> uses;
    size_t body_start = 0;
    std::vector<std::string> imports;
    std::vector<const char*> import_lines;  // where each Import line begins, for the import's warning
    size_t state_began = 0;  // where the string, list or comment being read began
    std::vector<pending_body> bodies;

    char at(size_t pos) const { return pos < text.size() ? text[pos] : '\0'; }
    bool pair_at(size_t pos, char a, char b) const { return at(pos) == a && at(pos + 1) == b; }

    void run();
    void null_rule(size_t& pos);
    void worker_rule(size_t& pos);
    void block_rule(size_t pos);
    void read_import(size_t& pos);
    void read_company(size_t& pos);
    void end_body(size_t pos);
    void check_end() const;
    std::string unfinished_statement() const;
};

void first_pass::read_import(size_t& pos) {
    size_t line_end = text.find('\n', pos + 6);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view rest = text.substr(pos + 6, line_end - pos - 6);
    size_t comment = rest.find("//");  // a comment after the name is not part of it
    std::string_view name = trim(rest.substr(0, comment));
    const char* line = text.data() + pos;
    if (name.empty()) {
        parse_fail_at(line, "Import names no file", report_target::printed, -1,
                      "Error: Import statement with no file name\n");
    }
    if (static_cast<int32_t>(imports.size()) >= MAX_IMPORTS) {
        parse_fail_at(line, "a 33rd Import: a file may import at most 32 files", report_target::printed, -1,
                      "Error: You cannot have more than 32 import statements in the same file\n");
    }
    imports.emplace_back(name);
    import_lines.push_back(line);
    pos = static_cast<size_t>(name.data() + name.size() - text.data()) - 1;
}

void first_pass::null_rule(size_t& pos) {
    if (text.size() - pos >= 6 && text.substr(pos, 6) == "Import") {
        read_import(pos);
    } else if (pair_at(pos, ':', '|')) {
        std::string context(error_context(text, pos));
        parse_fail_at(text.data() + pos, ":| outside any worker: there is no block to close", report_target::boxed, -1,
                   parse_text("Error: Unexpected closing bracket (:|) found:\n%s", context.c_str()));
    } else if (!is_blank_char(text[pos])) {
        item_start = pos;
        header_blank = false;
        state = PASS_WORKER;
    }
}

void first_pass::read_company(size_t& pos) {
    // the name runs from after «Company» and its blank to the "|:" that ended the header
    std::string header_text = without_comments(text.substr(item_start + 8, pos - item_start - 8));
    std::string company_name(trim(header_text));
    size_t block = pos + 2;
    size_t close = text.find(":|", block);
    if (company_name.empty()) {
        // the block of a company without a name is skipped, so that its rooms are not read as headers
        report_load_error_at(text.data() + item_start, "Company without a name; its block is skipped");
        show_parse_text(report_target::printed, "Error parsing Company\n\n");
        pos = close == std::string_view::npos ? text.size() : close + 1;
        state = PASS_NULL;
        return;
    }
    note_load_position(text.data() + item_start);
    if (close == std::string_view::npos) {
        parse_fail_at(text.data() + item_start, "missing :| to close the block of company " + company_name,
                      report_target::printed, -3,
                   parse_text("Error: Company %s appears to be missing a closing bracket (:|)\n",
                              company_name.c_str()));
    }
    parse_company(company_name.c_str(), text.data() + block, static_cast<int32_t>(close - block), prog);
    pos = close + 1;
    state = PASS_NULL;
}

void first_pass::worker_rule(size_t& pos) {
    char c = text[pos];
    if (is_blank_char(c)) {
        header_blank = true;
    } else if (pair_at(pos, '|', ':')) {
        std::string_view head = text.substr(item_start, pos - item_start);
        if (head.size() > 7 && head.substr(0, 7) == "Company" && is_blank_char(head[7])) {
            read_company(pos);
            return;
        }
        header = read_header(head);
        uses.clear();
        body_start = pos + 2;
        ++pos;
        block_depth = 0;
        last_close = std::string_view::npos;
        state = PASS_BLOCK;
    } else if (header_blank && text.substr(pos, 4) == "uses") {
        header = read_header(text.substr(item_start, pos - item_start));
        size_t bar = text.find('|', pos + 4);
        if (bar == std::string_view::npos) bar = text.size();
        uses = read_uses(text.substr(pos + 4, bar - pos - 4));
        body_start = bar + 2 < text.size() ? bar + 2 : text.size();
        pos = body_start - 1;
        block_depth = 0;
        last_close = std::string_view::npos;
        state = PASS_BLOCK;
    }
}

void first_pass::end_body(size_t pos) {
    worker_def* def = create_worker(prog, header.name.c_str(), header.inputs, header.outputs, TYPE_CUSTOM);
    give_uses(def, uses);
    uses.clear();
    note_definition_place(def, text.data() + item_start);
    // the body runs from its beginning to just before this ":|"
    size_t end = pos >= body_start + 1 ? pos - 1 : body_start;
    bodies.push_back(pending_body{def, *def, body_start, end - body_start});
    state = PASS_NULL;
}

void first_pass::block_rule(size_t pos) {
    char c = text[pos];
    char before = pos > 0 ? text[pos - 1] : '\0';
    if (c == ':' && before == '|' && last_close != pos - 1) {
        ++block_depth;
    } else if (c == '"') {
        state = PASS_STRING;
        state_began = pos;
    } else if (c == '{') {
        list_depth = 0;
        state = PASS_LIST;
        state_began = pos;
    } else if (c == '|' && before == ':') {
        if (block_depth == 0) {
            end_body(pos);
        } else {
            --block_depth;
            last_close = pos;
        }
    }
}

void first_pass::run() {
    for (size_t pos = 0; pos < text.size(); ++pos) {
        char c = text[pos];
        if (state == PASS_COMMENT) {
            if (c != '\n') continue;
            state = saved_state;  // the line feed itself is handled in the restored state
        } else if (state != PASS_STRING && state != PASS_STRING_LITERAL && state != PASS_STRING_IN_LIST &&
                   state != PASS_STRING_LITERAL_IN_LIST && pair_at(pos, '/', '/')) {
            saved_state = state;
            state = PASS_COMMENT;
            state_began = pos;
            ++pos;
            continue;
        }
        switch (state) {
            case PASS_NULL: null_rule(pos); break;
            case PASS_WORKER: worker_rule(pos); break;
            case PASS_BLOCK: block_rule(pos); break;
            case PASS_STRING:
                if (c == '\\') state = PASS_STRING_LITERAL;
                else if (c == '"') state = PASS_BLOCK;
                break;
            case PASS_STRING_LITERAL: state = PASS_STRING; break;
            case PASS_LIST:
                if (c == '{') ++list_depth;
                else if (c == '}' && list_depth == 0) state = PASS_BLOCK;
                else if (c == '}') --list_depth;
                else if (c == '"') {
                    state = PASS_STRING_IN_LIST;
                    state_began = pos;
                }
                break;
            case PASS_STRING_IN_LIST:
                if (c == '\\') state = PASS_STRING_LITERAL_IN_LIST;
                else if (c == '"') state = PASS_LIST;
                break;
            case PASS_STRING_LITERAL_IN_LIST: state = PASS_STRING_IN_LIST; break;
            case PASS_COMMENT: break;
        }
    }
    check_end();
}

void first_pass::check_end() const {
    if (state == PASS_NULL) return;
    std::string report =
        parse_text("Error: Current parse state is %s(%d) in first pass but there are no more characters to parse.\n",
                   PASS_STATE_NAMES[state], state);
    if (state == PASS_BLOCK)
        report += parse_text("Worker %s appears to be missing a closing bracket (:|)\n", header.name.c_str());
    parse_fail_at(text.data() + (state == PASS_BLOCK || state == PASS_WORKER ? item_start : state_began),
                  unfinished_statement(), report_target::printed, -3, report);
}

// What the file's end left unfinished, in the words of the error line.
std::string first_pass::unfinished_statement() const {
    switch (state) {
        case PASS_WORKER: return "missing |: after this header before the end of the file";
        case PASS_BLOCK: return "missing :| to close worker " + header.name + " before the end of the file";
        case PASS_STRING:
        case PASS_STRING_LITERAL:
        case PASS_STRING_IN_LIST:
        case PASS_STRING_LITERAL_IN_LIST: return "missing \" to close this string before the end of the file";
        case PASS_LIST: return "missing } to close this list before the end of the file";
        case PASS_COMMENT: return "the file ends in this comment: a comment on the last line needs a line end";
        default: return "the file ends in the middle of an item";
    }
}

// One file of the load whose first pass is done: its imports are parsed one after the other, then its bodies.
struct loading_file {
    loading_file(std::string name_given, std::string&& own_text, std::string_view text, program* prog)
        : name(std::move(name_given)),
          contents(std::move(own_text)),
          pass(without_byte_order_mark(contents.empty() ? text : contents), prog) {}
    std::string name;      // as the command line or the Import line gives it; empty for a text parsed on its own
    std::string contents;  // the file's text when the load read it; the pass looks into it
    first_pass pass;
    size_t next_import = 0;
};

// Makes the file the one that error lines point into.
void make_current(const loading_file& file) {
    set_load_source(file.name.empty() ? load_source{} : load_source{file.name, file.pass.text});
}

// Parses one body of the file into its definition.
void parse_bodies(first_pass& pass) {
    for (pending_body& pending : pass.bodies) {
        // a replaced Main's body is still checked, in its own record, which the pass frees at its end, since nothing
        // can call it any more
        worker_def* def = pending.replaced() ? &pending.created : pending.def;
        parse_body(def, pass.text.substr(pending.start, pending.length), block_view{});
    }
}

// Reads an imported file for the load; null when it cannot be read or was parsed already. at is its Import line
// in the importing file, which is the current one.
std::unique_ptr<loading_file> open_import(const std::string& path, const char* at, program* prog,
                                          load_session& session) {
    std::string contents;
    errno = 0;
    file_read read = read_file(path.c_str(), contents);
    if (read == file_read::TOO_BIG) {
        parse_fail_at(at, "the imported file " + path + " is larger than a program file may be",
                      report_target::printed, -1, too_big_text(path.c_str()));
    }
    if (read != file_read::READ) {
        std::string reason = errno ? std::strerror(errno) : "it cannot be read";
        report_load_warning_at(at, "cannot open the imported file " + path + ": " + reason);
        show_parse_text(report_target::printed, parse_text("Warning: Could not open import file: %s\n", path.c_str()));
        return nullptr;
    }
    if (!session.parsed_files.insert(resolved_path(path.c_str())).second) return nullptr;
    check_no_zero_byte(contents, path.c_str());
    std::string_view text = contents;
    return std::make_unique<loading_file>(path, std::move(contents), text, prog);
}

// The first pass of a file, then its imports in order (each with its own imports, depth first), then its bodies.
// The files being loaded are kept on a stack of their own rather than the C stack, so a chain of imports may be as
// long as memory allows.
void parse_in_session(std::unique_ptr<loading_file> root, program* prog, load_session& session) {
    std::vector<std::unique_ptr<loading_file>> open_files;
    make_current(*root);
    root->pass.run();
    open_files.push_back(std::move(root));
    while (!open_files.empty()) {
        loading_file& top = *open_files.back();
        if (top.next_import < top.pass.imports.size()) {
            size_t i = top.next_import++;
            std::unique_ptr<loading_file> imported = open_import(top.pass.imports[i], top.pass.import_lines[i], prog,
                                                                 session);
            if (!imported) continue;
            make_current(*imported);
            imported->pass.run();
            open_files.push_back(std::move(imported));
            continue;
        }
        make_current(top);
        parse_bodies(top.pass);
        open_files.pop_back();
        // the importing file's imports go on: their warnings point into it
        if (!open_files.empty()) make_current(*open_files.back());
    }
}

void parse_in_session(char* text, int32_t length, program* prog, load_session& session) {
    std::string_view view(text ? text : "", text && length > 0 ? static_cast<size_t>(length) : 0);
    parse_in_session(std::make_unique<loading_file>(std::string(), std::string(), view, prog), prog, session);
}

}  // namespace

void parse(char* text, int32_t length, program* prog) {
    load_session session;
    parse_in_session(text, length, prog, session);
}

void import_file(const char* path, program* prog) {
    load_session session;
    std::unique_ptr<loading_file> file = open_import(path, nullptr, prog, session);
    if (file) parse_in_session(std::move(file), prog, session);
}

program* load_program(const char* path, void (*add_builtins)(program*)) {
    print_progress("Loading program %s\n", path);
    FILE* f = fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "%s: error: cannot open the program file: %s\n", path, std::strerror(errno));
        show_parse_text(report_target::printed, "Error: Could not open file\n");
        fflush(stdout);
        return nullptr;
    }
    fclose(f);
    const char* file_name = strrchr(path, '/');
    file_name = file_name ? file_name + 1 : path;
    const char* dot = strrchr(file_name, '.');
    if (dot && strcmp(dot + 1, "kvl") == 0) return nullptr;
    print_progress("Reading text program\n");
    std::string contents;
    errno = 0;
    file_read read = read_file(path, contents);
    if (read == file_read::TOO_BIG) {
        std::fprintf(stderr, "%s: error: the program file is larger than a program file may be\n", path);
        show_parse_text(report_target::printed, too_big_text(path));
        return nullptr;
    }
    if (read != file_read::READ) {
        std::fprintf(stderr, "%s: error: cannot read the program file: %s\n", path,
                     errno ? std::strerror(errno) : "read error");
        show_parse_text(report_target::printed, "Error: Could not open file\n");
        fflush(stdout);
        return nullptr;
    }
    print_progress("Size: %d\n", static_cast<int>(contents.size()));
    print_progress("initpredefworkers()\n");
    // a load that ends does not come back here: the programs end the process, but a test's exit hook throws, and
    // the program made so far is freed on the way out
    std::unique_ptr<program, program_freer> loading(new_program(PROGRAM_SLOTS_PER_BLOCK, PROGRAM_COMPANIES));
    program* prog = loading.get();
    add_builtins(prog);
    print_progress("parse\n");
    load_session session;
    session.parsed_files.insert(resolved_path(path));
    check_no_zero_byte(contents, path);
    std::string_view text = contents;
    parse_in_session(std::make_unique<loading_file>(path, std::move(contents), text, prog), prog, session);
    if (!def_in_use(deflist_slot(prog->deflist, 0))) {
        // the text is gone with its loading_file: the error names the file, at its start
        set_load_source({path, ""});
        parse_fail_at(nullptr, "the program defines no worker named Main", report_target::boxed, -1,
                      "Error: The program has no worker named Main\n");
    }
    set_load_source({});
    return loading.release();
}
