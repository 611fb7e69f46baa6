#include "engine/exec_context.h"

#include "engine/instance.h"
#include "model/worker_def.h"

program* context_program(const exec_context* ctx) { return ctx->instance->def->program; }

const char* calling_entry_name(const exec_context* ctx) {
    if (!ctx || !ctx->instance || !ctx->instance->def || !ctx->instance->workerlist) return nullptr;
    const worker_def* def = ctx->instance->def;
    if (!(def->type & TYPE_CUSTOM) || !def->implementation.body) return nullptr;
    const custom_worker* body = def->implementation.body;
    if (ctx->worker_num < 0 || ctx->worker_num >= body->num_workers) return nullptr;
    const worker_entry& entry = body->worker_list[ctx->worker_num];
    return entry.type == ENTRY_CALL && entry.value_index.callee ? entry.value_index.callee->name : nullptr;
}
