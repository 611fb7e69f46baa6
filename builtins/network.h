#pragma once
// Net Client and Listen on Port. Each method takes over its inputs and leaves owned outputs (or empty ones) in
// params; a failure of the connection shows in the method's failure output, never as a fatal error.
#include <cstdint>

#include "platform/socket.h"

struct datum;
struct program;
struct exec_context;

// A new Net Client of prog that owns the connected socket s. Returns an owned reference.
datum* new_net_client(platform_socket s, program* prog);

int32_t net_client_new(datum** params, exec_context* ctx);
int32_t net_client_put_string(datum** params, exec_context* ctx);
int32_t net_client_get_fstring(datum** params, exec_context* ctx);
int32_t net_client_put_raw(datum** params, exec_context* ctx);
int32_t net_client_get_raw(datum** params, exec_context* ctx);
int32_t net_client_get_dstring(datum** params, exec_context* ctx);
int32_t listen_on_port(datum** params, exec_context* ctx);
