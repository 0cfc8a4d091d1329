/*
 * Converts UTF-16LE text from capture buffers to UTF-8 and trims blanks. Every reader stops at the
 * first zero unit or after count units. The converters first copy non-zero ASCII units at one byte
 * each: eight at a time with SSE2, then four at a time through a 64-bit word, then one at a time.
 * At the first other unit they switch to full encoding into a buffer sized for the worst case.
 */
#include "capture/pml_utils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

namespace {

// Only these four characters count as blank, for both rstrip and strip.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows the leading blocks of eight units that are all ASCII and none
// zero to one byte each at `out`; returns how many units it narrowed.
int64_t narrow_ascii_blocks(const uint8_t* bytes, int64_t count, char* out) {
    int64_t j = 0;
#if defined(__SSE2__)
    // A 16-bit unit is ASCII when none of its bits in 0xFF80 are set.
    const __m128i not_ascii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; j + 8 <= count; j += 8) {
        const __m128i units =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * static_cast<size_t>(j)));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, not_ascii), zero);
        const __m128i zeros = _mm_cmpeq_epi16(units, zero);
        // movemask yields two bits per lane, so 0xFFFF means all eight units are ASCII and
        // non-zero; any other value leaves the whole block to the caller's slower loops.
        if (_mm_movemask_epi8(_mm_andnot_si128(zeros, ascii)) != 0xFFFF) break;
        // packus saturates each lane to a byte, which is exact here since every unit is below
        // 0x80; storel writes only the 8 low bytes.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(units, units));
    }
#else
    (void)bytes;
    (void)count;
    (void)out;
#endif
    // Without SSE2 this returns 0, and callers narrow every unit themselves.
    return j;
}

}  // namespace

void append_utf16le_as_utf8(std::string& out, const uint8_t* bytes, int count) {
    if (count <= 0) return;
    const size_t base = out.size();
    // ASCII first, one byte per unit: most texts are nothing else.
    out.resize(base + static_cast<size_t>(count));
    char* dst = &out[base];
    // Runs of non-zero ASCII units, eight at a time, then four at a time.
    int j = static_cast<int>(narrow_ascii_blocks(bytes, count, dst));
    dst += j;
    constexpr uint64_t ONES = 0x0001000100010001ull, HIGHS = 0x8000800080008000ull;
    for (; j + 4 <= count; j += 4) {
        uint64_t units;
        std::memcpy(&units, bytes + 2 * static_cast<size_t>(j), 8);
        const bool non_ascii = (units & 0xFF80FF80FF80FF80ull) != 0;
        // Nonzero exactly when some unit is zero. For a unit 0x0041, (0x0040 & ~0x0041 & 0x8000)
        // is 0; for a unit 0, subtracting 1 borrows into bit 15, which ~units keeps.
        const bool has_zero = ((units - ONES) & ~units & HIGHS) != 0;
        if (non_ascii || has_zero) break;
        // On a little-endian host, unit j is the lowest 16 bits of units.
        dst[0] = static_cast<char>(units);
        dst[1] = static_cast<char>(units >> 16);
        dst[2] = static_cast<char>(units >> 32);
        dst[3] = static_cast<char>(units >> 48);
        dst += 4;
    }
    // This loop also handles the units where the block loops stopped.
    for (; j < count; ++j) {
        const uint16_t c = rd_u16(bytes + 2 * static_cast<size_t>(j));
        if (c == 0 || c > 0x7F) break;
        *dst++ = static_cast<char>(c);
    }
    const size_t written = static_cast<size_t>(dst - &out[base]);
    // The text ended as pure ASCII, so the spare bytes are trimmed.
    if (j == count || rd_u16(bytes + 2 * static_cast<size_t>(j)) == 0) {
        out.resize(base + written);
        return;
    }
    // The rest takes at most 3 bytes per unit.
    out.resize(base + written + 3 * static_cast<size_t>(count - j));
    // The resize may have moved the buffer, so dst is rebuilt from a fresh pointer.
    char* const start = &out[base];
    dst = start + written;
    for (; j < count; ++j) {
        const uint32_t c = rd_u16(bytes + 2 * static_cast<size_t>(j));
        if (c == 0) break;
        if (c <= 0x7F) {
            *dst++ = static_cast<char>(c);
        } else if (c <= 0x7FF) {
            *dst++ = static_cast<char>(0xC0 | (c >> 6));
            *dst++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDBFF && j + 1 < count &&
                   rd_u16(bytes + 2 * static_cast<size_t>(j + 1)) >= 0xDC00 &&
                   rd_u16(bytes + 2 * static_cast<size_t>(j + 1)) <= 0xDFFF) {
            const uint32_t d = rd_u16(bytes + 2 * static_cast<size_t>(j + 1));
            // For example, c = 0xD83D and d = 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            const uint32_t p = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
            *dst++ = static_cast<char>(0xF0 | (p >> 18));
            *dst++ = static_cast<char>(0x80 | ((p >> 12) & 0x3F));
            *dst++ = static_cast<char>(0x80 | ((p >> 6) & 0x3F));
            *dst++ = static_cast<char>(0x80 | (p & 0x3F));
            ++j;  // two units, four bytes: still within 3 bytes per unit
        } else {
            // Any other unit, an unpaired surrogate included, keeps its own value.
            *dst++ = static_cast<char>(0xE0 | (c >> 12));
            *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *dst++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Shrinks to the bytes actually written.
    out.resize(base + static_cast<size_t>(dst - start));
}

// The range of cp picks 1 to 4 bytes; for example, 0xE9 becomes 0xC3 0xA9.
void append_code_point_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16le_to_utf8(const uint8_t* bytes, int count) {
    std::string out;
    append_utf16le_as_utf8(out, bytes, count);
    return out;
}

// Returns -1 at the first unit above 0x7F; otherwise returns the number of units narrowed before a
// zero unit or count. out must hold count bytes.
int64_t narrow_ascii_utf16le(const uint8_t* bytes, int64_t count, char* out) {
    int64_t j = narrow_ascii_blocks(bytes, count, out);
    for (; j < count; ++j) {
        const uint16_t c = rd_u16(bytes + 2 * static_cast<size_t>(j));
        if (c == 0) break;
        if (c > 0x7F) return -1;
        out[j] = static_cast<char>(c);
    }
    return j;
}

int64_t utf16le_length(const uint8_t* bytes, int64_t count) {
    int64_t j = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; j + 8 <= count; j += 8) {
        const __m128i units =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * static_cast<size_t>(j)));
        const unsigned zeros =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)));
        // Each zero lane sets two mask bits, so ctz/2 is the lane: a mask of 0x0030 gives ctz 4,
        // which is lane 2.
        if (zeros != 0) return j + __builtin_ctz(zeros) / 2;
    }
#endif
    while (j < count && rd_u16(bytes + 2 * static_cast<size_t>(j)) != 0) ++j;
    return j;
}

// An odd max_bytes drops its last byte.
std::string read_utf16le_fixed(const uint8_t* bytes, int max_bytes) {
    int units = max_bytes / 2;
    int n = 0;
    while (n < units && rd_u16(bytes + 2 * static_cast<size_t>(n)) != 0) ++n;
    return utf16le_to_utf8(bytes, n);
}

std::string read_utf16le_bounded(const uint8_t* bytes, int32_t byte_count) {
    if (byte_count <= 0) return std::string();
    // An odd byte_count drops its last byte, and the conversion still stops at a zero unit.
    return utf16le_to_utf8(bytes, byte_count / 2);
}

std::string rstrip(const std::string& s) {
    size_t end = s.size();
    while (end > 0 && is_blank(s[end - 1])) --end;
    return s.substr(0, end);
}

// Text that is all blank yields an empty string.
std::string strip(const std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && is_blank(s[begin])) ++begin;
    size_t end = s.size();
    while (end > begin && is_blank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}
