#pragma once
// The hook points of the wire trace (engine/trace.h): TRACE_HOOK(statement) is that statement in the engine's copy
// built for karovel_trace (KAROVEL_TRACE=1) and nothing at all in every other build.
#if defined(KAROVEL_TRACE) && KAROVEL_TRACE
#include "engine/trace.h"
#define TRACE_HOOK(...) __VA_ARGS__
#else
#define TRACE_HOOK(...)
#endif
