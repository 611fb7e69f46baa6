#pragma once
// Reads a compiled program file back (karovel_dump and the tests): every field as the file holds it, with each
// count, index and padding checked, and prints it as text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct compiled_entry {
    float x, y, width, height;
    int32_t type;      // entry type, 0 to 8
    int32_t category;  // 2 for a call, 1 otherwise
    int32_t num_outputs;
    int32_t num_inputs;
    std::string name;
    int32_t input_wire_start;
    int32_t output_wire_start;
    int32_t value_index;  // see tools/compiled_format.h for constants and calls
    int32_t io_num;
    uint16_t cache_company;
    int32_t cache_def;  // name-table position + 1, 0 for none
    uint16_t cache_lock;
    uint16_t null_input;
};

struct compiled_wire {
    int32_t from, to, output, input;
};

struct compiled_definition {
    uint32_t offset;  // of the record in the file
    int32_t index;    // position of the name in the name table
    uint16_t num_inputs;
    uint16_t num_outputs;
    uint16_t type;
    std::vector<uint16_t> input_types;
    std::vector<uint16_t> output_types;
    bool has_body;  // the low byte of type is 0
    std::vector<compiled_entry> entries;
    std::vector<compiled_wire> wires;
};

struct compiled_file {
    int32_t version;
    std::vector<std::string> names;  // the name table; D is its size
    uint32_t name_bytes;             // length bytes included
    uint32_t name_padding;           // zero bytes after the table
    std::vector<compiled_definition> definitions;
    uint32_t end_offset;  // of the -1 end mark
};

struct compiled_read {
    compiled_file file;
    std::string error;  // empty when the file was read whole; otherwise why it was refused
};

// Borrows the bytes. Refuses (with an error naming the byte offset) a file that ends early, has bytes after its
// end mark, or holds a field no writer produces: another version, a count beyond a body's capacity, a definition
// index out of the table or out of order, an unknown entry type, a name without its zero byte, non-zero padding.
compiled_read read_compiled_program(const uint8_t* data, size_t size);

// The file as text. workers_only: only the custom workers, each index shown by the name it stands for, and no
// numbers that depend on how many builtins the writing program had (D, offsets, the name table).
std::string format_compiled_program(const compiled_file& file, bool workers_only);
