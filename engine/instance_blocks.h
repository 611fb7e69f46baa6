#pragma once
// Inside the engine: the memory blocks of instances, each an instance record followed by its call states.
#include <cstddef>
#include <cstdint>

struct instance;
struct body_layout;
struct worker_def;

// A block for an instance of layout's body: the record's layout is set, every call state is zero
// (every slot empty, every count of fills 0); the other fields are the caller's to set.
instance* new_instance(const body_layout* layout);
// Gives inst's block back, for reuse by an instance of the same size class.
void free_instance(instance* inst);

// For benchmarks: bytes of the memory block an instance of def takes.
int64_t instance_block_bytes(worker_def* def);
