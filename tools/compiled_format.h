#pragma once
// The layout of a compiled program file, shared by its writer (-c) and its reader (karovel_dump). All integers are
// little-endian and have these widths on every machine; offsets are from the start of the file or the record.
#include <cstdint>

constexpr int32_t COMPILED_VERSION = 2;
constexpr int32_t COMPILED_END_MARK = -1;       // after the last definition record
constexpr int32_t COMPILED_MAX_NAME = 255;      // a name table entry has a one-byte length
constexpr int32_t COMPILED_ENTRY_SIZE = 324;    // one worker entry record
constexpr int32_t COMPILED_WIRE_SIZE = 16;      // one wire record: from, to, output, input
constexpr int32_t COMPILED_HEADER_SIZE = 8;     // version, D
constexpr int32_t COMPILED_DEF_HEAD_SIZE = 10;  // index, inputs, outputs, type; then the type arrays

// A custom worker's type has this bit; only such definitions have a record, and only those whose low byte is 0
// have a body.
constexpr uint16_t COMPILED_TYPE_CUSTOM = 0x8000;
constexpr uint16_t COMPILED_TYPE_MASK = 0x00FF;

// Capacities of a body: a reader refuses counts beyond them.
constexpr int32_t COMPILED_MAX_ENTRIES = 1024;
constexpr int32_t COMPILED_MAX_WIRES = 2047;

// Offsets within a worker entry record. The fields between them that are not named here are reserved and 0.
constexpr int32_t ENTRY_AT_X = 0;
constexpr int32_t ENTRY_AT_Y = 4;
constexpr int32_t ENTRY_AT_WIDTH = 8;
constexpr int32_t ENTRY_AT_HEIGHT = 12;
constexpr int32_t ENTRY_AT_RESERVED_16 = 16;  // 4 bytes
constexpr int32_t ENTRY_AT_TYPE = 20;
constexpr int32_t ENTRY_AT_CATEGORY = 24;
constexpr int32_t ENTRY_AT_OUTPUTS = 28;
constexpr int32_t ENTRY_AT_INPUTS = 32;
constexpr int32_t ENTRY_AT_RESERVED_36 = 36;  // 2 bytes
constexpr int32_t ENTRY_AT_NAME = 38;         // 256 bytes: the text, then zero bytes
constexpr int32_t ENTRY_NAME_FIELD = 256;
constexpr int32_t ENTRY_AT_RESERVED_294 = 294;  // 2 bytes
constexpr int32_t ENTRY_AT_INPUT_WIRE_START = 296;
constexpr int32_t ENTRY_AT_OUTPUT_WIRE_START = 300;
constexpr int32_t ENTRY_AT_VALUE_INDEX = 304;
constexpr int32_t ENTRY_AT_IO_NUM = 308;
constexpr int32_t ENTRY_AT_CACHE_COMPANY = 312;
constexpr int32_t ENTRY_AT_RESERVED_314 = 314;  // 2 bytes
constexpr int32_t ENTRY_AT_CACHE_DEF = 316;
constexpr int32_t ENTRY_AT_CACHE_LOCK = 320;
constexpr int32_t ENTRY_AT_NULL_INPUT = 322;

// What value_index and cache_def hold where memory holds a pointer:
// - a constant's value_index is the type id of the constant's company (its text is the entry's name, except for
//   constants made at run time, which are all named "code generated"); -1 when the entry holds no value;
// - a call's value_index is the callee's position in the name table; -1 when the callee is not a definition of
//   the written program;
// - cache_def is the cached method's position in the name table plus 1, and 0 when nothing is cached (always,
//   when the runner writes the file before the engine has started).
constexpr int32_t COMPILED_NO_INDEX = -1;

// Entry types as they are numbered in the file.
constexpr int32_t COMPILED_ENTRY_CONSTANT = 0;
constexpr int32_t COMPILED_ENTRY_CALL = 2;
constexpr int32_t COMPILED_ENTRY_INPUT = 3;
constexpr int32_t COMPILED_ENTRY_OUTPUT = 4;
constexpr int32_t COMPILED_ENTRY_SET_GLOBAL = 7;
constexpr int32_t COMPILED_ENTRY_GET_GLOBAL = 8;
constexpr int32_t COMPILED_ENTRY_TYPES = 9;
