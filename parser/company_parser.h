#pragma once
// Company blocks: «Company Name |: room declarations :|».
#include <cstdint>

struct program;

// Creates the company and one room per declaration, in the order written: «Name» is a reference room, «Type::Name»
// a Byte, Word or Long room for those exact type texts and a reference room otherwise. block is length bytes (not
// modified). A program that already holds its 40 companies ends the load with status -1.
void parse_company(const char* name, const char* block, int32_t length, program* prog);
