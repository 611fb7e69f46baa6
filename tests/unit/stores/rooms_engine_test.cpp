// A room read by an accessor worker, through the whole engine: no program text can declare one, so the test adds
// it to a parsed company before the run.
#include <cstdint>

#include "engine_run_support.h"
#include "model/lookup.h"
#include "model/worker_def.h"

namespace {

TEST(accessor_rooms, reading_runs_the_accessor_on_the_object) {
    const char* text =
        "Company Gadget\n|:\n    Long::Total\n:|\n\n"
        "Doubled(1,1)\n|:\n    out(0) <- *[Total >>[in(0)], 2]\n:|\n\n"
        "Main(0,0)\n|:\n    Print[Twice >>[Total <<[Build[\"Gadget\"], 21]]]\n:|\n";
    int64_t retries = 0;
    std::string out = program_lines(run_text(text, 2, [](program* prog) {
        company* gadget = find_company_by_name(prog, "Gadget");
        ASSERT_NE(gadget, nullptr);
        char name[] = "Doubled";
        worker_def* accessor = nullptr;
        ASSERT_GE(find_worker(name, nullptr, nullptr, prog, &accessor), 0);
        add_comp_room(gadget, "Twice", 0, reinterpret_cast<intptr_t>(accessor), ROOM_NONE, ROOM_WORKER);
    }), &retries);
    EXPECT_EQ(out, "42\n");
}

}  // namespace
