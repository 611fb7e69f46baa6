#pragma once
// The delimited read that Files and Net Clients share: bytes are taken from a source until an occurrence of a
// delimiter is complete, and nothing after that occurrence is taken. The scan is one pass over the bytes (each
// String delimiter keeps a prefix table), so a long text without a delimiter costs linear work.
#include <cstdint>
#include <string>
#include <vector>

struct datum;

// The bytes one delimiter matches, and the datum it came from.
struct delimiter_pattern {
    std::string bytes;   // never empty: an empty String matches nothing and gives no pattern
    datum* value;        // borrowed: the delimiter input itself, or the List entry it came from
};

// Borrows delim, which must outlive the result. A String gives its text (zero bytes included); a Whole Number in
// -128 .. 127 gives the one byte with that signed value; a List gives a pattern for each such entry, in List order;
// anything else, and every other List entry, matches nothing.
std::vector<delimiter_pattern> delimiters_of(datum* delim);

// Where the bytes come from. The scan asks for at most DELIMITED_BLOCK bytes at a time and, after looking at
// them, says how many of them it keeps; it only keeps fewer than it was given when the scan ends there, and the
// last peek may be left with no consume at all.
struct byte_source {
    // Copies up to max (> 0) of the next bytes into buf and returns how many (> 0), waiting until at least one is
    // there; 0 when the source has ended, negative when it failed. The bytes are not taken yet.
    int32_t (*peek)(void* state, char* buf, int32_t max);
    // Takes the first n bytes of those the last peek gave (n <= that count) out of the source for good.
    void (*consume)(void* state, int32_t n);
    void* state;
};

constexpr int32_t DELIMITED_BLOCK = 512;

enum class delimited_end {
    FOUND,          // an occurrence is complete; it and everything before it were taken
    SOURCE_ENDED,   // the source ended first; every byte was taken
    SOURCE_FAILED,  // the source failed; every byte it gave was taken
    TOO_LONG,       // max_taken bytes were taken without an occurrence; the rest stays in the source
};

struct delimited_result {
    delimited_end end;
    std::string data;  // the bytes before the winning occurrence, or every byte taken when none was found
    int64_t taken;     // bytes taken from the source: the data and, when found, the occurrence
    int32_t winner;    // index into the patterns of the occurrence that won, -1 when none did
};

// Reads from src until one of the patterns occurs. The winner is the occurrence that ends at the earliest byte;
// of several that end on one byte, the pattern that comes first. At most max_taken bytes are taken.
delimited_result read_delimited(const std::vector<delimiter_pattern>& patterns, const byte_source& src,
                                int64_t max_taken);
