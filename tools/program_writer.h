#pragma once
// Writes the parsed program to a compiled program file.
struct program;

void write_program_file(program* prog, const char* path);
