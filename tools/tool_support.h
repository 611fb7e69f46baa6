#pragma once
// What the program-seeing tools (karovel_graph, karovel_check, karovel_trace) share: loading a program with its
// progress lines kept off standard output, writing a text to a file or standard output, and rendering a graph
// through Graphviz's dot.
#include <string>

struct program;

// load_program with the loader's progress lines (and its error texts) sent to standard error, so that standard
// output holds only what the tool writes. Returns the loaded program (never freed), or null. A syntax error ends
// the process with its status, as it does for the interpreter.
program* load_quietly(const char* path, void (*add_builtins)(program*));

// Writes text to path, or to standard output when path is empty. On failure says why on standard error, naming
// the tool, and returns false.
bool write_text_output(const std::string& text, const std::string& path, const char* tool);

// Runs `dot -T<format>` on the graph text, its output going to path (standard output when empty). The format is a
// word of letters, digits and ":" (svg, png, pdf, svg:cairo ...). Returns false, having said why, when dot cannot
// be run or fails.
bool render_with_dot(const std::string& dot_text, const std::string& format, const std::string& path);
