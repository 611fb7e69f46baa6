#pragma once
// The signature lines of docs/builtins-reference.md, made from the builtins that initpredefworkers registers, and
// the check that keeps the document and the registration tables in step.
//
// The lines are the document's headings: "## <group>" for each group, "### `<name>[<inputs>]` → <outputs>" for
// each builtin worker. The groups are the general workers (the plain workers registered before any method), then
// every builtin company in id order with its methods in slot order; a plain worker registered after a company's
// methods (Listen on Port) joins that company's group. A group of the window companies is marked
// " (karovel_win only)".
#include <string>
#include <string_view>
#include <vector>

struct program;

inline constexpr std::string_view WINDOWED_ONLY_MARK = " (karovel_win only)";

// Borrows prog, a program that holds the builtins of this build and nothing else.
std::vector<std::string> reference_signatures(program* prog);

// The heading lines of a document ("## " and "### " lines), in order. With console_only, the groups marked
// windowed-only and their entries are left out, as the console build has none of them.
std::vector<std::string> document_signatures(std::string_view document, bool console_only);

// What is wrong with the document against the signatures of this build: headings missing or not in the tables,
// headings out of order, and entries with no description. Empty when the two agree.
std::vector<std::string> reference_problems(std::string_view document, const std::vector<std::string>& signatures,
                                            bool console_only);

// The document with its headings made the signatures: the text before the first group is kept, and so is the
// text under each heading whose worker or group is still there (found by name, so a changed signature keeps its
// description); a new heading comes with no text, which the check then reports.
std::string updated_reference(std::string_view document, const std::vector<std::string>& signatures);
