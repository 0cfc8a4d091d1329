// Byte readers and the text helpers shared by every part of the reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Unaligned little-endian loads. Callers test bounds first.
inline uint16_t rd_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t rd_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when [off, off + len) lies inside a buffer of `size` bytes. Safe for
// any signed inputs: no addition can overflow.
inline bool range_ok(int64_t off, int64_t len, int64_t size) {
    return off >= 0 && len >= 0 && size >= 0 && off <= size && len <= size - off;
}

// Reads a 2-, 4- or 8-byte header field; any other width reads 0.
inline uint64_t read_header_field(const uint8_t* evt, int offset, int size) {
    switch (size) {
        case 2: return rd_u16(evt + offset);
        case 4: return rd_u32(evt + offset);
        case 8: return rd_u64(evt + offset);
        default: return 0;
    }
}

// UTF-16LE code units to UTF-8. Stops at the first zero unit; pairs
// surrogates; an unpaired surrogate keeps its own three-byte form.
std::string utf16le_to_utf8(const uint8_t* bytes, int count);
// The same conversion, appended to `out` (whose capacity is reused).
void append_utf16le_as_utf8(std::string& out, const uint8_t* bytes, int count);
// Fixed-width field: at most max_bytes / 2 units, cut at the first zero unit.
std::string read_utf16le_fixed(const uint8_t* bytes, int max_bytes);
// Length-prefixed string: byte_count / 2 units; empty when byte_count <= 0.
std::string read_utf16le_bounded(const uint8_t* bytes, int32_t byte_count);

std::string safe_string(const std::vector<std::string>& strings, uint32_t index);
// Removes trailing space, tab, carriage return and line feed.
std::string rstrip(const std::string& s);
// Removes those characters at both ends.
std::string strip(const std::string& s);
