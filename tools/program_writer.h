#pragma once
// Writes the parsed program to a compiled program file (the -c option): the names of all worker definitions, then
// each custom worker's signature and body as fixed-size records. The layout is in tools/compiled_format.h.
#include <cstdint>
#include <string>
#include <vector>

struct program;

// The file's bytes, or an error text (and no bytes) when the program cannot be written in this format.
struct encoded_program {
    std::vector<uint8_t> bytes;
    std::string error;  // empty on success
};

// Borrows the program; reads it without changing it. Safe only while nothing adds to the program.
encoded_program encode_program(program* prog);

// Writes the compiled file at path: 0 on success. On failure prints one error line on standard output and returns
// 1; the file at path is then left as it was (the bytes go to a file beside it that replaces it when complete).
int32_t write_program_file(program* prog, const char* path);
