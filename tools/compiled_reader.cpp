// Reading a compiled program file: a cursor over the bytes that refuses to go past the end, and checks of every
// field whose values a writer constrains.
#include "tools/compiled_reader.h"

#include <cstdio>
#include <cstring>

#include "tools/compiled_format.h"

namespace {

// Thrown at the first fault by cursor and the read functions, and caught in read_compiled_program,
// which hands reason to the caller as the error text.
struct refused {
    std::string reason;
};

std::string at_byte(size_t offset) { return "at byte " + std::to_string(offset); }

// Walks over bytes it borrows and does not copy. Each read goes through take, which keeps pos_ at
// or below size_; a failed read leaves pos_ where it was.
class cursor {
public:
    cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t offset() const { return pos_; }
    bool at_end() const { return pos_ == size_; }

    const uint8_t* take(size_t n, const char* what) {
        // Compares with the bytes left, which cannot wrap because pos_ never passes size_; pos_ +
        // n could overflow for a huge n.
        if (size_ - pos_ < n) {
            throw refused{"truncated: the file ends " + at_byte(size_) + " inside " + what};
        }
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    uint8_t u8(const char* what) { return *take(1, what); }
    // Puts the value together byte by byte, so the result does not depend on the machine's byte
    // order or on alignment.
    uint16_t u16(const char* what) {
        const uint8_t* p = take(2, what);
        return static_cast<uint16_t>(p[0] | (p[1] << 8));
    }
    uint32_t u32(const char* what) {
        const uint8_t* p = take(4, what);
        // Each byte is widened to unsigned before its shift; as a plain int, a high byte of 0x80
        // or more shifted by 24 would not fit.
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    // The bytes FF FF FF FF come out as -1, the value of both the end mark and "no index".
    int32_t i32(const char* what) { return static_cast<int32_t>(u32(what)); }
    float f32(const char* what) {
        uint32_t bits = u32(what);
        float v;
        // Copies the bit pattern; a cast would convert the number, and reading through a float
        // pointer would break the aliasing rules.
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // The zero bytes that bring the offset to a multiple of 4; returns how many there were.
    uint32_t padding(const char* what) {
        // At offset 13 this gives (4 - 1) % 4 = 3. At offset 16 the inner result is 4, which the
        // outer remainder turns into 0.
        uint32_t n = static_cast<uint32_t>((4 - pos_ % 4) % 4);
        zeros(n, what);
        return n;
    }
    void zeros(size_t n, const char* what) {
        size_t start = pos_;
        const uint8_t* p = take(n, what);
        for (size_t i = 0; i < n; ++i) {
            // Reports the exact byte that is not zero, not the start of the run.
            if (p[i] != 0) corrupt(start + i, std::string(what) + " is not zero");
        }
    }

    // Never returns, so code after a failed check can rely on the condition that was tested.
    [[noreturn]] static void corrupt(size_t offset, const std::string& what) {
        throw refused{"corrupt " + at_byte(offset) + ": " + what};
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void read_names(cursor& in, compiled_file& file) {
    size_t count_at = in.offset();
    int32_t count = in.i32("the definition count");
    if (count < 0) cursor::corrupt(count_at, "the definition count " + std::to_string(count) + " is negative");
    size_t start = in.offset();
    // Names are added one by one, with no space reserved from count: each takes at least its
    // length byte, so a count too large for the file ends in a "truncated" error.
    for (int32_t i = 0; i < count; ++i) {
        uint8_t length = in.u8("the name table");
        const uint8_t* text = in.take(length, "the name table");
        // The length is passed on, so the text needs no zero byte at its end, and a length of 0
        // gives an empty name that still takes a position.
        file.names.emplace_back(reinterpret_cast<const char*>(text), length);
    }
    // Counts the length bytes too: the names "ab" and "c" take 3 + 2 = 5 bytes. They start at
    // offset 8, after the version and the count, so the table ends at 13 and 3 bytes of padding
    // follow.
    file.name_bytes = static_cast<uint32_t>(in.offset() - start);
    file.name_padding = in.padding("the padding after the name table");
}

std::string read_entry_name(cursor& in) {
    size_t start = in.offset();
    const uint8_t* field = in.take(ENTRY_NAME_FIELD, "an entry's name");
    // The zero byte must lie inside the field, which limits a name to 255 characters.
    const void* end = std::memchr(field, 0, ENTRY_NAME_FIELD);
    if (!end) cursor::corrupt(start, "an entry's name has no zero byte");
    size_t length = static_cast<const uint8_t*>(end) - field;
    // Requires zeros up to the end of the field, so nothing can stand unseen behind the name.
    for (size_t i = length; i < ENTRY_NAME_FIELD; ++i) {
        if (field[i] != 0) cursor::corrupt(start + i, "the bytes after an entry's name are not zero");
    }
    return std::string(reinterpret_cast<const char*>(field), length);
}

// The reads must follow the order of the ENTRY_AT offsets, since nothing here seeks; together they
// take the 324 bytes of one record. Here the offsets themselves serve only to place errors.
compiled_entry read_entry(cursor& in) {
    const char* what = "a worker entry";
    compiled_entry e{};
    size_t start = in.offset();
    e.x = in.f32(what);
    e.y = in.f32(what);
    e.width = in.f32(what);
    e.height = in.f32(what);
    in.zeros(4, "a reserved entry field");
    e.type = in.i32(what);
    // entry_text later uses the type as an index into ENTRY_TYPE_NAMES, so the range has to hold
    // from here on.
    if (e.type < 0 || e.type >= COMPILED_ENTRY_TYPES) {
        cursor::corrupt(start + ENTRY_AT_TYPE, "entry type " + std::to_string(e.type) + " is not 0 to 8");
    }
    e.category = in.i32(what);
    // A call must have category 2 and every other type 1: an input entry (type 3) with category 2
    // is refused.
    if (e.category != (e.type == COMPILED_ENTRY_CALL ? 2 : 1)) {
        cursor::corrupt(start + ENTRY_AT_CATEGORY, "category " + std::to_string(e.category) + " does not fit entry type " +
                                                       std::to_string(e.type));
    }
    e.num_outputs = in.i32(what);
    e.num_inputs = in.i32(what);
    in.zeros(2, "a reserved entry field");
    e.name = read_entry_name(in);
    in.zeros(2, "a reserved entry field");
    e.input_wire_start = in.i32(what);
    e.output_wire_start = in.i32(what);
    // Kept as read, because its meaning depends on the entry type; entry_text picks the reading.
    e.value_index = in.i32(what);
    e.io_num = in.i32(what);
    e.cache_company = in.u16(what);
    in.zeros(2, "a reserved entry field");
    e.cache_def = in.i32(what);
    e.cache_lock = in.u16(what);
    e.null_input = in.u16(what);
    return e;
}

int32_t read_count(cursor& in, const char* what, int32_t capacity) {
    // Taken before the read, so that an error points at the count and not at the byte after it.
    size_t at = in.offset();
    int32_t n = in.i32(what);
    // Both ends are allowed: with a capacity of 1024, a count of 1024 passes and 1025 is refused.
    if (n < 0 || n > capacity) {
        cursor::corrupt(at, std::string(what) + " " + std::to_string(n) + " is not 0 to " + std::to_string(capacity));
    }
    return n;
}

void read_body(cursor& in, compiled_definition& def) {
    int32_t entries = read_count(in, "the entry count", COMPILED_MAX_ENTRIES);
    for (int32_t i = 0; i < entries; ++i) def.entries.push_back(read_entry(in));
    int32_t wires = read_count(in, "the wire count", COMPILED_MAX_WIRES);
    for (int32_t i = 0; i < wires; ++i) {
        const char* what = "a wire";
        compiled_wire w{};
        // The file holds both entry numbers first and then the output and input numbers, while
        // definition_text prints each entry with its own slot.
        w.from = in.i32(what);
        w.to = in.i32(what);
        w.output = in.i32(what);
        w.input = in.i32(what);
        def.wires.push_back(w);
    }
}

// read_file has already read the index, to tell a record from the end mark, so start is the offset
// of that index and reading goes on after it.
void read_definition(cursor& in, compiled_file& file, size_t start, int32_t index) {
    const char* what = "a definition record";
    // With -1 before the first record, index 0 is accepted there.
    int32_t previous = file.definitions.empty() ? -1 : file.definitions.back().index;
    if (index < 0 || index >= static_cast<int32_t>(file.names.size())) {
        cursor::corrupt(start, "definition index " + std::to_string(index) + " is not in the name table");
    }
    // Indices must rise strictly, which also rules out two records for one worker: after 5, both 5
    // and 3 are refused.
    if (index <= previous) {
        cursor::corrupt(start, "definition index " + std::to_string(index) + " does not follow " +
                                   std::to_string(previous));
    }
    compiled_definition def{};
    def.offset = static_cast<uint32_t>(start);
    def.index = index;
    def.num_inputs = in.u16(what);
    def.num_outputs = in.u16(what);
    size_t type_at = in.offset();
    def.type = in.u16(what);
    if (!(def.type & COMPILED_TYPE_CUSTOM)) cursor::corrupt(type_at, "a definition record of a builtin worker");
    for (uint16_t i = 0; i < def.num_inputs; ++i) def.input_types.push_back(in.u16("the input types"));
    for (uint16_t i = 0; i < def.num_outputs; ++i) def.output_types.push_back(in.u16("the output types"));
    // The head takes 10 bytes and each type 2. With one input and one output that makes 14, so 2
    // zero bytes follow; with three types it makes 16 and none do.
    in.padding("the padding after the types");
    // Type 0x8000 has a low byte of 0 and so a body; 0x8001 has none, and the next record or the
    // end mark follows directly.
    def.has_body = (def.type & COMPILED_TYPE_MASK) == 0;
    if (def.has_body) read_body(in, def);
    file.definitions.push_back(std::move(def));
}

void read_file(cursor& in, compiled_file& file) {
    file.version = in.i32("the version");
    // Checked before anything else is read, since the rest is read by the layout of this one
    // version.
    if (file.version != COMPILED_VERSION) {
        cursor::corrupt(0, "version " + std::to_string(file.version) + " is not " + std::to_string(COMPILED_VERSION));
    }
    read_names(in, file);
    for (;;) {
        size_t start = in.offset();
        int32_t index = in.i32("a definition record or the end mark");
        // Tested before read_definition, which would refuse -1 as an index outside the name table.
        if (index == COMPILED_END_MARK) {
            file.end_offset = static_cast<uint32_t>(start);
            break;
        }
        read_definition(in, file, start, index);
    }
    // The end mark must be the last thing in the file, so appended bytes are an error.
    if (!in.at_end()) cursor::corrupt(in.offset(), "bytes follow the end mark");
}

// Indexed by the entry type number, so the order must match the COMPILED_ENTRY constants, for
// instance "call" at 2 and "get global" at 8.
const char* const ENTRY_TYPE_NAMES[COMPILED_ENTRY_TYPES] = {"constant",  "local",    "call",       "input",     "output",
                                                            "set room", "get room", "set global", "get global"};

std::string name_at(const compiled_file& file, int32_t position) {
    // Covers the -1 of a call without a callee in the table, as well as positions past its end.
    if (position < 0 || position >= static_cast<int32_t>(file.names.size())) return "(none)";
    return file.names[static_cast<size_t>(position)];
}

// A name-table index as text: the number and the name, or only the name when numbers are left out.
std::string index_text(const compiled_file& file, int32_t position, bool workers_only) {
    if (workers_only) return name_at(file, position);
    return std::to_string(position) + " " + name_at(file, position);
}

std::string format(const char* pattern, double a, double b, double c, double d) {
    // snprintf cuts a longer result to 127 characters and still ends it with a zero byte. The
    // pattern must take exactly four doubles.
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

std::string entry_text(const compiled_file& file, int32_t i, const compiled_entry& e, bool workers_only) {
    std::string line = "    " + std::to_string(i) + " " + ENTRY_TYPE_NAMES[e.type] + " [" + e.name + "]" +
                       " in " + std::to_string(e.num_inputs) + " out " + std::to_string(e.num_outputs);
    switch (e.type) {
        case COMPILED_ENTRY_CONSTANT:
            line += " company " + std::to_string(e.value_index);
            break;
        case COMPILED_ENTRY_CALL:
            line += " callee " + index_text(file, e.value_index, workers_only);
            break;
        case COMPILED_ENTRY_SET_GLOBAL:
        case COMPILED_ENTRY_GET_GLOBAL:
            line += " store " + std::to_string(e.value_index) + " io " + std::to_string(e.io_num);
            break;
        case COMPILED_ENTRY_INPUT:
        case COMPILED_ENTRY_OUTPUT:
            line += " io " + std::to_string(e.io_num);
            break;
        // Types 1, 5 and 6 come here; their two fields are shown only when they are not 0.
        default:
            if (e.value_index != 0) line += " value " + std::to_string(e.value_index);
            if (e.io_num != 0) line += " io " + std::to_string(e.io_num);
    }
    if (e.null_input) line += " control";
    line += format(" at %g,%g size %g,%g", e.x, e.y, e.width, e.height);
    if (e.input_wire_start || e.output_wire_start) {
        line += " wire starts " + std::to_string(e.input_wire_start) + "," + std::to_string(e.output_wire_start);
    }
    // The cache part appears when any of its three fields is set. cache_def is stored plus 1, so 5
    // stands for name position 4, and 0 prints as "(none)".
    if (e.cache_company || e.cache_def || e.cache_lock) {
        line += " cache " + std::to_string(e.cache_company) + " " +
                (e.cache_def > 0 ? index_text(file, e.cache_def - 1, workers_only) : std::string("(none)")) + " lock " +
                std::to_string(e.cache_lock);
    }
    return line + "\n";
}

std::string types_text(const std::vector<uint16_t>& types) {
    std::string text = "[";
    // A space goes before each number but the first: types 1 and 2 give "[1 2]", and an empty list
    // gives "[]".
    for (size_t i = 0; i < types.size(); ++i) text += (i ? " " : "") + std::to_string(types[i]);
    return text + "]";
}

std::string definition_text(const compiled_file& file, const compiled_definition& def, bool workers_only) {
    char type[16];
    std::snprintf(type, sizeof type, "0x%04x", def.type);
    std::string text = "worker " + index_text(file, def.index, workers_only);
    if (!workers_only) text += " at " + std::to_string(def.offset);
    text += ": type " + std::string(type) + " inputs " + types_text(def.input_types) + " outputs " +
            types_text(def.output_types) + "\n";
    // "no body" differs from a body that is present but empty, which prints "entries 0" and "wires
    // 0".
    if (!def.has_body) return text + "  no body\n";
    text += "  entries " + std::to_string(def.entries.size()) + "\n";
    for (size_t i = 0; i < def.entries.size(); ++i) {
        text += entry_text(file, static_cast<int32_t>(i), def.entries[i], workers_only);
    }
    text += "  wires " + std::to_string(def.wires.size()) + "\n";
    for (const compiled_wire& w : def.wires) {
        // A wire from output 0 of entry 2 to entry 5 prints "2.0 -> 5.1" for input 1, and "2.0 ->
        // 5.control" for input -1.
        text += "    " + std::to_string(w.from) + "." + std::to_string(w.output) + " -> " + std::to_string(w.to) +
                "." + (w.input == -1 ? std::string("control") : std::to_string(w.input)) + "\n";
    }
    return text;
}

}  // namespace

compiled_read read_compiled_program(const uint8_t* data, size_t size) {
    compiled_read result;
    cursor in(data, size);
    try {
        read_file(in, result.file);
    } catch (const refused& r) {
        // Drops what was read before the fault, so an error never comes with a half-filled file.
        result.file = compiled_file{};
        result.error = r.reason;
    }
    return result;
}

std::string format_compiled_program(const compiled_file& file, bool workers_only) {
    std::string text = "version " + std::to_string(file.version) + "\n";
    // workers_only leaves out the name table, its sizes and the byte offsets, and definition_text
    // drops the name positions, so a worker's text stays the same when only its place in the file
    // or table moves.
    if (!workers_only) {
        text += "definitions " + std::to_string(file.names.size()) + ", name table " + std::to_string(file.name_bytes) +
                " bytes and " + std::to_string(file.name_padding) + " of padding\n";
        for (size_t i = 0; i < file.names.size(); ++i) text += "  " + std::to_string(i) + " " + file.names[i] + "\n";
    }
    for (const compiled_definition& def : file.definitions) text += definition_text(file, def, workers_only);
    text += "end";
    if (!workers_only) text += " at " + std::to_string(file.end_offset);
    return text + "\n";
}
