// The check that keeps docs/builtins-reference.md in step with the registration tables, on a document written
// from this build's own tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "values/company_ids.h"
#include "builtins/registry.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "tools/builtin_reference.h"

namespace {

// Every call builds a new program, so a row that one test adds to its tables does not turn up in
// the signatures of another.
program* builtin_program() {
    // a program lives until the process ends; keeping every one reachable says so to the leak checker
    static auto* kept = new std::vector<program*>;
    program* prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    kept->push_back(prog);
    initpredefworkers(prog);
    return prog;
}

// A document with every heading of the signatures, each followed by a line of text.
std::string described(const std::vector<std::string>& signatures) {
    // Each heading gets a line of text because the check also reports headings without a
    // description; the result is a document with no problems to start from.
    std::string text = "# Builtin reference\n\nintro\n";
    for (const std::string& line : signatures) text += "\n" + line + "\n\nwhat it does\n";
    return text;
}

// Looks for a part of a problem, so callers can give just the start of a message or a phrase such
// as "out of order".
bool mentions(const std::vector<std::string>& problems, const std::string& text) {
    return std::any_of(problems.begin(), problems.end(),
                       [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

TEST(builtin_reference, signatures_group_methods_by_company_and_plain_workers_by_the_family_before_them) {
    std::vector<std::string> lines = reference_signatures(builtin_program());
    // Gives a heading's position in the list, or lines.size() when it is not there, which is how
    // the Window group is tested for below.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    ASSERT_EQ(lines.front(), "## General workers");
    EXPECT_LT(at("### `Print[String]` → 1 output"), at("## Any Type"));
    // A distance of 1 from the group's heading makes this the first worker listed under List.
    EXPECT_EQ(at("### `Index@List[List, Whole Number]` → 2 outputs"), at("## List") + 1);
    // A worker without a company in its name stays with the family registered before it, so this
    // one closes the group that comes just before Global Store.
    EXPECT_EQ(at("### `Listen on Port[Whole Number, Worker]` → no outputs"), at("## Global Store") - 1);
    EXPECT_LT(at("## Net Client"), at("### `Listen on Port[Whole Number, Worker]` → no outputs"));
    EXPECT_LT(at("### `+[Any, Any]` → 1 output (magic: the method of input 0's company)"), at("## Any Type"));
    EXPECT_EQ(at("### `Wait Forever[]` → no outputs") + 1, at("## Any Type"));
    bool has_window_group = at("## Window (karovel_win only)") < static_cast<ptrdiff_t>(lines.size());
    // The group must be present in a windowed build and absent in a console build, so the two
    // truth values are compared.
    EXPECT_EQ(has_window_group, WINDOWED_BUILD);
}

TEST(builtin_reference, a_row_added_to_the_tables_without_its_entry_fails_the_check) {
    program* prog = builtin_program();
    std::string document = described(reference_signatures(prog));
    // The unchanged tables must give no problems, so that the single one found later can only come
    // from the added row. The third argument is true in a console build, where the windowed groups
    // are left out.
    ASSERT_TRUE(reference_problems(document, reference_signatures(prog), !WINDOWED_BUILD).empty());

    // The row is added after the document was written, and reference_signatures is called again
    // afterwards to pick it up.
    worker_def* added = create_worker(prog, "Shout@String", 1, 1, 0);
    // The input type supplies the String between the brackets of the expected heading.
    added->input_types[0] = STRING_ID;
    std::vector<std::string> problems = reference_problems(document, reference_signatures(prog), !WINDOWED_BUILD);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "missing from the document: ### `Shout@String[String]` → 1 output");

    // an update brings the heading in, in its group, with no text: the check then asks for a description
    std::string updated = updated_reference(document, reference_signatures(prog));
    problems = reference_problems(updated, reference_signatures(prog), !WINDOWED_BUILD);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "no description under: ### `Shout@String[String]` → 1 output");
    // The new heading follows the text of the entry before it after one blank line, so the update
    // keeps the document's layout.
    EXPECT_NE(updated.find("\nwhat it does\n\n### `Shout@String[String]`"), std::string::npos);
}

TEST(builtin_reference, changed_stale_and_reordered_headings_are_reported) {
    std::vector<std::string> signatures = reference_signatures(builtin_program());
    const std::string print = "### `Print[String]` → 1 output";
    const std::string random = "### `Random[]` → 1 output";
    std::string document = described(signatures);

    std::string changed = document;
    // One changed signature makes two problems: the heading from the tables is now missing, and
    // the one in the document matches no row.
    changed.replace(changed.find(print), print.size(), "### `Print[String, String]` → 1 output");
    std::vector<std::string> problems = reference_problems(changed, signatures, !WINDOWED_BUILD);
    EXPECT_TRUE(mentions(problems, "missing from the document: " + print));
    EXPECT_TRUE(mentions(problems, "not in the registration tables: ### `Print[String, String]`"));
    // the update keeps the description of a worker whose signature changed
    std::string mended = updated_reference(changed, signatures);
    // A heading without text would be reported, so an empty list shows that the old description
    // moved under the corrected heading.
    EXPECT_TRUE(reference_problems(mended, signatures, !WINDOWED_BUILD).empty());

    std::string swapped = document;
    // The swap goes through a placeholder: if Print's heading were written over Random's first,
    // the document would hold it twice and find could pick the wrong one. Both headings keep a
    // text, so only their order is wrong.
    swapped.replace(swapped.find(print), print.size(), "@@");
    swapped.replace(swapped.find(random), random.size(), print);
    swapped.replace(swapped.find("@@"), 2, random);
    EXPECT_TRUE(mentions(reference_problems(swapped, signatures, !WINDOWED_BUILD), "out of order"));
}

TEST(builtin_reference, the_console_check_leaves_out_the_windowed_groups) {
    std::string document = "## General workers\n\n### `Print[String]` → 1 output\n\ntext\n\n"
                           "## Window (karovel_win only)\n\n### `New@Window[String]` → 1 output\n\n"
                           "## Net Client\n\ntext\n";
    // Net Client comes after the Window group in the document, so leaving out that group has to
    // stop at the next group heading and not run on to the end.
    std::vector<std::string> console = {"## General workers", "### `Print[String]` → 1 output", "## Net Client"};
    EXPECT_EQ(document_signatures(document, true), console);
    // The Window entry has no text under it and would be reported if it were looked at.
    EXPECT_TRUE(reference_problems(document, console, true).empty()) << "its undescribed entry is not looked at";
    // With nothing left out, the three group headings and the two workers make 5.
    EXPECT_EQ(document_signatures(document, false).size(), 5u);
}

}  // namespace
