// The builtin vocabulary of every program: families in registration order. The order fixes the company ids and
// the definition slots (values/company_ids.h), so a family is never moved.
#include "builtins/registry.h"

#include <cstdarg>
#include <iterator>

#include "builtins/dictionaries.h"
#include "builtins/family.h"
#include "engine/exec_context.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/scalar.h"

void initpredefworkers(program* prog) {
    register_core_workers(prog);
    register_strings(prog);
    register_whole_numbers(prog);
    register_real_numbers(prog);
    register_lists(prog);
    register_dictionaries(prog);
    register_files(prog);
    register_worker_company(prog);
#if KAROVEL_WINDOWED
    register_windows(prog);
#endif
    register_network(prog);
    register_global_store(prog);
    register_program_company(prog);
    // every company is there: the small Whole Numbers and both answers are made once from here on
    make_shared_scalars(prog);
}

company* create_builtin_company(program* prog, const char* name, int32_t method_capacity, int32_t room_capacity) {
    return create_company(prog, name, method_capacity, room_capacity, 0);
}

int32_t report_unavailable_worker(const char* name, datum** params, int32_t count) {
    return report_bad_argument(params, count, "Error: Worker %s is not available in this version\n", name);
}

int32_t report_bad_argument(datum** params, int32_t count, const char* format, ...) {
    release_inputs(params, count);
    va_list args;
    va_start(args, format);
    int32_t code = vfatal_error(-1, format, args);
    va_end(args);
    return code;
}

namespace {

// The stand-in for a row registered without a function. The called definition is the callee of the calling
// entry when the call came straight from a body; the name is unknown otherwise (a conversion, a host call).
int32_t unnamed_unavailable_worker(datum**, exec_context* ctx) {
    const char* name = calling_entry_name(ctx);
    // the inputs are left to the engine: their count is not known here
    return fatal_error(-1, "Error: Worker %s is not available in this version\n", name ? name : "(unknown)");
}

}  // namespace

void register_rows(program* prog, const builtin_row* rows, int32_t count) {
    for (int32_t r = 0; r < count; ++r) {
        const builtin_row& row = rows[r];
        worker_def* def = create_worker(prog, row.name, row.num_inputs, row.num_outputs, row.type);
        if ((row.type & TYPE_MASK) != TYPE_MAGIC)
            def->implementation.function = row.function ? row.function : unnamed_unavailable_worker;
        for (int32_t i = 0; i < row.num_inputs && i < static_cast<int32_t>(std::size(row.input_types)); ++i)
            def->input_types[i] = row.input_types[i];
    }
}
