#pragma once
// Where in the program text each entry of a body and each worker was written. Kept only when a tool asks for it
// before it loads the program (karovel_check): the interpreters neither keep nor compute any of it.
#include <cstdint>

struct worker_def;

// A place in a program file; line 0 when the place is not known. file is the name as the command line or the
// import line gives it, kept until the process ends.
struct source_place {
    const char* file;
    int line;
    int column;
};

// How a body's text names an entry: as a value or a call, or as an output target ("x <-"). A local has both.
enum class entry_use { value, target };

// From now on the loader notes places. Call before load_program.
void keep_source_places();
bool source_places_kept();

// The loader notes where it is: at points into the text of the file being parsed (model/source_location.h). Only
// the first place of an entry for each use is kept; a definition keeps its last (a Main written again replaces it).
void note_entry_place(const worker_def* def, int32_t entry, entry_use use, const char* at);
void note_definition_place(const worker_def* def, const char* at);
// A definition record that is freed takes its places with it, so a later record at the same address has none.
void forget_source_places(const worker_def* def);

source_place entry_place(const worker_def* def, int32_t entry, entry_use use);
source_place definition_place(const worker_def* def);
