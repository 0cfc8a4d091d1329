// Text helpers shared by every part of the reader: UTF-16LE to UTF-8 and
// blank trimming.
#pragma once

#include <cstdint>
#include <string>

#include "capture/pml_bytes.h"

// UTF-16LE code units to UTF-8. Stops at the first zero unit; pairs
// surrogates; an unpaired surrogate keeps its own three-byte form.
std::string utf16le_to_utf8(const uint8_t* bytes, int count);
// The same conversion, appended to `out` (whose capacity is reused).
void append_utf16le_as_utf8(std::string& out, const uint8_t* bytes, int count);
// The units up to the first zero unit (at most `count`) as one byte each
// in `out`, which has room for `count`: how many, or -1 when one of them is
// not ASCII. ASCII UTF-16 is the same text as those bytes in UTF-8.
int64_t narrow_ascii_utf16le(const uint8_t* bytes, int64_t count, char* out);
// The units of `count` UTF-16LE units before the first zero one.
int64_t utf16le_length(const uint8_t* bytes, int64_t count);
// A text as the capture stores it: `count` one-byte characters, or
// UTF-16LE units, at `data` (inside the mapping).
struct StoredText {
    const uint8_t* data = nullptr;
    int64_t count = 0;
    bool one_byte = false;
};
// One code point (at most U+10FFFF) as UTF-8, appended to `out`.
void append_code_point_utf8(std::string& out, uint32_t cp);
// Fixed-width field: at most max_bytes / 2 units, cut at the first zero unit.
std::string read_utf16le_fixed(const uint8_t* bytes, int max_bytes);
// Length-prefixed string: byte_count / 2 units; empty when byte_count <= 0.
std::string read_utf16le_bounded(const uint8_t* bytes, int32_t byte_count);

// Removes trailing space, tab, carriage return and line feed.
std::string rstrip(const std::string& s);
// Removes those characters at both ends.
std::string strip(const std::string& s);
