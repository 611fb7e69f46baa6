#pragma once
// Loading a program file: progress lines, the builtins, and both passes of the top-level parser.
#include <cstdint>

struct program;

// Returns the loaded program, or null when the file cannot be opened or its extension is "kvl". The new program
// gets its builtin companies and workers from add_builtins (initpredefworkers, which lies above the parser) before
// the text is parsed. Syntax errors end the process (end_load) with their status.
program* load_program(const char* path, void (*add_builtins)(program*));
// Parses one file's text (length bytes; not modified) into prog: its first pass, its imports, then its bodies.
void parse(char* text, int32_t length, program* prog);
// Reads and parses one imported file.
void import_file(const char* path, program* prog);
