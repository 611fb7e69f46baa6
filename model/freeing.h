#pragma once
// Freeing what the model allocates for a program: bodies, definitions and the program itself.
struct custom_worker;
struct program;
struct worker_def;

// Takes over body: releases the constants its entries hold and frees its arrays and the record.
void free_body(custom_worker* body);
// Frees what a definition owns (its body when it is a custom worker, its uses, name and type arrays); the record
// itself stays, since it lives in a deflist block. The definition must be in no use any more.
void free_definition(worker_def* def);
// Takes over prog: frees every definition, the deflist blocks, the companies' rooms and method lists, and the
// program. Type arrays that a body grew keep the arrays they replaced reachable only through themselves, and a Main
// replaced by a later one is no longer reachable at all; both are left to the process.
void free_program(program* prog);
