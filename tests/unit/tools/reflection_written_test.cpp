// A body built at run time by the Worker builtins, written to a compiled file: its constants are named "code
// generated", so the file's company id is what tells a reader which kind of value each one holds.
#include <gtest/gtest.h>

#include <string>

#include "model/lookup.h"
#include "tests/unit/builtins/builtins_test_support.h"
#include "tools/compiled_reader.h"
#include "tools/program_writer.h"
#include "values/company_ids.h"

namespace {

struct compiled_reflection : builtin_fixture {
    builtin_fn method(const char* name) {
        std::string text = name;
        worker_def* def = nullptr;
        find_worker(text.data(), nullptr, nullptr, prog, &def);
        EXPECT_NE(def, nullptr) << name;
        return def ? def->implementation.function : nullptr;
    }
    // Calls a body builder with two outputs, the Worker and an entry index; keeps the Worker.
    datum* build(const char* name, std::initializer_list<datum*> inputs) {
        std::vector<datum*> out = call(method(name), inputs, 2);
        release_ref(out[1]);
        return out[0];
    }
};

TEST_F(compiled_reflection, constants_added_at_run_time_are_written_as_code_generated_with_their_company) {
    datum* w = call1(method("New@Worker"), {str("Built")});
    w = build("Add Constant@Worker", {w, whole(42)});
    w = build("Add Constant@Worker", {w, str("text")});
    w = build("Add Output@Worker", {w, str("out(0)"), whole(0)});
    w = call1(method("Add Wire@Worker"), {w, whole(0), whole(0), whole(2), whole(0)});

    encoded_program encoded = encode_program(prog);
    ASSERT_EQ(encoded.error, "");
    compiled_read read = read_compiled_program(encoded.bytes.data(), encoded.bytes.size());
    ASSERT_EQ(read.error, "");
    ASSERT_FALSE(read.file.definitions.empty());
    const compiled_definition& built = read.file.definitions.back();
    EXPECT_EQ(read.file.names[static_cast<size_t>(built.index)], "Built");
    ASSERT_EQ(built.entries.size(), 3u);
    EXPECT_EQ(built.entries[0].name, "code generated");
    EXPECT_EQ(built.entries[0].value_index, WHOLE_NUMBER_ID);
    EXPECT_EQ(built.entries[1].name, "code generated");
    EXPECT_EQ(built.entries[1].value_index, STRING_ID);
    EXPECT_EQ(built.entries[2].type, 4);  // output
    ASSERT_EQ(built.wires.size(), 1u);
    EXPECT_EQ(built.wires[0].to, 2);
    release_ref(w);
}

}  // namespace
