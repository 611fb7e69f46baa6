/*
 * Answers a builtin's questions about its call by following the context to the calling instance.
 */
#include "engine/exec_context.h"

#include "engine/body_layout.h"
#include "engine/instance.h"
#include "model/worker_def.h"

// Checks nothing for null, unlike calling_entry_name; a host instance works too, since
// init_host_instance sets its def.
program* context_program(const exec_context* ctx) { return ctx->instance->def->program; }

const char* calling_entry_name(const exec_context* ctx) {
    // A host instance has no layout, so its calls have no entry to name.
    if (!ctx || !ctx->instance || !ctx->instance->layout) return nullptr;
    const body_layout* layout = ctx->instance->layout;
    if (ctx->worker_num < 0 || ctx->worker_num >= layout->num_workers) return nullptr;
    const entry_layout& entry = layout->entries[static_cast<size_t>(ctx->worker_num)];
    return entry.type == ENTRY_CALL && entry.callee ? entry.callee->name : nullptr;
}
