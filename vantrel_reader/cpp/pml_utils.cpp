/*
 * Converts UTF-16LE capture text to UTF-8 and trims blanks. The fixed and bounded readers only
 * decide how many code units utf16le_to_utf8 gets; that function does the encoding and still stops
 * at the first zero unit.
 */
#include "pml_utils.h"

namespace {

// Callers pass only values from 0x800 below 0x10000, so c >> 12 fits in the four free bits of the
// lead byte.
void put_three_bytes(std::string& out, uint32_t c) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string utf16le_to_utf8(const uint8_t* bytes, int count) {
    std::string out;
    if (count <= 0) return out;
    // One byte per unit is the least the output can take.
    out.reserve(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j) {
        uint32_t c = rd_u16(bytes + 2 * static_cast<size_t>(j));
        if (c == 0) break;
        if (c <= 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c <= 0x7FF) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDBFF && j + 1 < count) {
            uint32_t d = rd_u16(bytes + 2 * static_cast<size_t>(j + 1));
            if (d >= 0xDC00 && d <= 0xDFFF) {
                uint32_t p = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                out.push_back(static_cast<char>(0xF0 | (p >> 18)));
                out.push_back(static_cast<char>(0x80 | ((p >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((p >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (p & 0x3F)));
                ++j;
            } else {
                // An unpaired surrogate keeps its own three-byte form, so no unit is lost.
                put_three_bytes(out, c);
            }
        } else {
            put_three_bytes(out, c);
        }
    }
    return out;
}

std::string read_utf16le_fixed(const uint8_t* bytes, int max_bytes) {
    // An odd max_bytes drops its last byte.
    int units = max_bytes / 2;
    int n = 0;
    while (n < units && rd_u16(bytes + 2 * static_cast<size_t>(n)) != 0) ++n;
    return utf16le_to_utf8(bytes, n);
}

std::string read_utf16le_bounded(const uint8_t* bytes, int32_t byte_count) {
    if (byte_count <= 0) return std::string();
    return utf16le_to_utf8(bytes, byte_count / 2);
}

// An index past the end gives an empty string.
std::string safe_string(const std::vector<std::string>& strings, uint32_t index) {
    return index < strings.size() ? strings[index] : std::string();
}

std::string rstrip(const std::string& s) {
    size_t end = s.size();
    while (end > 0 && is_blank(s[end - 1])) --end;
    return s.substr(0, end);
}

std::string strip(const std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && is_blank(s[begin])) ++begin;
    size_t end = s.size();
    while (end > begin && is_blank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}
