#pragma once
// String: a block of bytes that always ends with a zero byte (c.generic.len counts it). Methods that work with
// the length see every byte, zero bytes inside the text included; comparisons and Print stop at the first zero.
#include <cstdint>
#include <string_view>

struct datum;
struct program;
struct company;
struct exec_context;

// The longest text a String can hold: its block, closing zero included, must fit a 32-bit length.
constexpr int64_t STRING_MAX_LENGTH = INT32_MAX - 1;

// The text of a String: every byte before its closing zero, zero bytes inside included. Null, a datum without a
// block, or an empty block give the empty text. Borrows s; the view lives as long as s is unchanged.
std::string_view string_text(const datum* s);
// The text of a String read as a C string, so it ends at the first zero byte: what Print shows and comparisons
// compare. Never null. Borrows s.
inline const char* string_c_text(const datum* s) {
    std::string_view text = string_text(s);
    return text.empty() ? "" : text.data();
}

// A new String of length + 1 bytes: the first length bytes of text and a closing zero; a negative length means
// the text up to its first zero byte. Returns an owned reference.
datum* make_string(const char* text, int32_t length, program* prog);
// make_string for callers that hold the String company rather than the program. Returns an owned reference.
datum* make_string_of(company* string_company, const char* text, int32_t length);
// The fatal report of a String method whose result would be `length` bytes, more than STRING_MAX_LENGTH: releases
// the `count` inputs, leaves every output empty and returns the fatal code.
int32_t string_too_long_error(datum** params, int32_t count, const char* method, int64_t length);
// The function of Append@String; callable without an exec_context. Takes over params[0] and params[1];
// params[0] becomes a String holding a then b: a itself, grown, when the caller held it alone.
int32_t kvl_append(datum** params, exec_context* ctx);
