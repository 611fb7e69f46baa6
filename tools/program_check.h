#pragma once
// karovel_check's analysis: what in a loaded program is almost surely a mistake, found without running it. Each
// finding is a warning at the place in the text where the entry concerned was written.
#include <string>
#include <vector>

#include "model/source_places.h"

struct program;
struct worker_def;

struct check_warning {
    source_place place;
    std::string text;
};

// The warnings of every custom worker's body, sorted by file, line and column. prog was loaded with its source
// places kept (keep_source_places); without them every warning is placed at the start of no file.
std::vector<check_warning> check_program(program* prog);

// "FILE:LINE:COLUMN: warning: TEXT", without a line end.
std::string warning_line(const check_warning& warning);

// Whether a call of def can only compute its outputs: it prints, reads, writes, waits and changes nothing else, so
// a call of it whose outputs go nowhere does nothing.
bool has_no_effect(const worker_def* def, program* prog);
