// The place of a load error: line and column in the file's text, and the line written to standard error.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "model/source_location.h"

namespace {

struct place_row {
    size_t offset;
    int line;
    int column;
};

TEST(source_location, counts_lines_and_byte_columns_from_one) {
    // A line feed counts as the last column of the line it ends, so offset 2 is 1:3. A tab is one
    // column, which puts the c at offset 5 at 3:2. Offset 12 is the end of the text, one past its
    // last character, and still has a place, 4:5.
    std::string_view text = "ab\n\n\tcd\nlast";
    for (place_row row : {place_row{0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 2, 1}, {4, 3, 1}, {5, 3, 2}, {8, 4, 1},
                          {12, 4, 5}}) {
        text_place p = place_in_text(text, text.data() + row.offset);
        EXPECT_EQ(p.line, row.line) << "offset " << row.offset;
        EXPECT_EQ(p.column, row.column) << "offset " << row.offset;
    }
}

TEST(source_location, an_error_names_the_file_at_its_place_or_the_noted_one_or_the_start) {
    std::string text = "Main(0,0) |:\n    Print[1\n:|\n";
    // The earlier source is kept so that it can be put back. The checks after that rely on it
    // having been none, when reports print nothing.
    load_source before = set_load_source({"lib/a.drune", text});
    testing::internal::CaptureStderr();
    report_load_error_at(text.data() + text.find('['), "missing ]");
    report_load_error_at(nullptr, "no place of its own");  // nothing noted: the start of the file
    // From here on a position is noted, so the next report, whose pointer lies outside the text,
    // falls back to Print at 2:5 and not to the start.
    note_load_position(text.data() + text.find("Print"));
    report_load_error_at("not in the text", "a place outside the text");
    report_load_warning_at(text.data() + text.find(":|"), "a warning");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lib/a.drune:2:10: error: missing ]\n"
              "lib/a.drune:1:1: error: no place of its own\n"
              "lib/a.drune:2:5: error: a place outside the text\n"
              "lib/a.drune:3:1: warning: a warning\n");
    set_load_source(before);
    testing::internal::CaptureStderr();
    report_load_error_at(text.data(), "no file is being parsed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
