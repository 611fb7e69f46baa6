#pragma once
// Puts the builtin companies and workers of this build into a program that has none yet.
struct program;

void initpredefworkers(program* prog);
