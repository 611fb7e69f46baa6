// The random number generator shared by every Random call of a run.
#pragma once

#include <cstdint>

// Seeds the generator; the engine calls it once when a run starts. Before any seeding the generator
// behaves as if seeded with 5489.
void seed_random(uint32_t seed);

// Draws the next 32-bit output of the generator; safe to call from any thread.
uint32_t next_random();
