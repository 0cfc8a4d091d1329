/*
 * Renders one event detail as a flat JSON object and decodes the capture's counted strings and
 * times for it. JsonBuilder appends members straight into a caller-owned buffer and escapes text
 * by scanning eight bytes at a time for the few bytes JSON escapes. In probing mode the same add_*
 * calls write nothing; instead, the raw value of the first member whose name matches (ASCII case
 * folded) replaces the buffer's content. names_include lets callers check a '|'-joined name list
 * before decoding an event at all.
 */
#include "details/pml_detail_common.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "events/pml_event.h"
#include "events/pml_format.h"
#include "capture/pml_utils.h"

using pml_fmt::put_decimal;
using pml_fmt::put_digits;

namespace {

// The byte-by-byte rule that the word scan below must agree with: control bytes below 0x20, the
// double quote and the backslash.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Multiplying a byte by ONES repeats it in all eight lanes of a word; HIGHS selects the top bit of
// each lane.
constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
// The high bit of each byte of `word` below `limit` (at most 0x80), and of
// each zero byte: exact, since no sum carries from one byte into the next.
uint64_t below(uint64_t word, uint8_t limit) {
    // Each lane's low seven bits plus 0x80 - limit stays below 0x100, so no lane carries into the
    // next. Its top bit is set exactly when the low bits reach limit, and OR-ing in the word
    // catches bytes of 0x80 and above. For limit 0x20: 0x1F + 0x60 = 0x7F leaves the top bit
    // clear, so the lane is flagged; 0x20 + 0x60 = 0x80 is not flagged.
    return ~(((word & ~HIGHS) + ONES * (0x80u - limit)) | word) & HIGHS;
}
// Low seven bits plus 0x7F reaches 0x80 for every lane except one whose low bits are zero, and the
// OR drops lanes whose own top bit is set. Only all-zero bytes stay flagged.
uint64_t zero_bytes(uint64_t word) { return ~(((word & ~HIGHS) + ~HIGHS) | word) & HIGHS; }
// The high bit of each byte of `word` that JSON escapes.
uint64_t escaped_bytes(uint64_t word) {
    // XOR with a repeated character turns exactly the lanes equal to it into zero bytes, which
    // zero_bytes then flags.
    return below(word, 0x20) | zero_bytes(word ^ (ONES * '"')) | zero_bytes(word ^ (ONES * '\\'));
}

// The index of the first byte from `i` on that JSON escapes, or n; eight
// bytes at a time, the last eight read again from their own start.
size_t next_escaped(const char* s, size_t n, size_t i) {
    // With fewer than 8 bytes there is no whole word to load, so the scan goes byte by byte.
    if (n < 8) {
        while (i < n && !needs_escape(static_cast<unsigned char>(s[i]))) ++i;
        return i;
    }
    uint64_t word;
    for (; i + 8 <= n; i += 8) {
        // memcpy loads the word without an alignment requirement. The first byte lands in the
        // lowest lane (little-endian), so the trailing-zero count divided by 8 is that byte's
        // offset from i.
        std::memcpy(&word, s + i, 8);
        if (const uint64_t hits = escaped_bytes(word))
            return i + static_cast<size_t>(__builtin_ctzll(hits)) / 8;
    }
    if (i >= n) return n;
    // The last word is loaded from n - 8 and overlaps bytes already found clean. The mask drops
    // the lanes before i. Example: n = 13, i = 8 gives a shift of 8 * 3, which discards bytes 5 to
    // 7.
    std::memcpy(&word, s + n - 8, 8);
    const uint64_t hits = escaped_bytes(word) & (~uint64_t{0} << (8 * (i - (n - 8))));
    return hits ? n - 8 + static_cast<size_t>(__builtin_ctzll(hits)) / 8 : n;
}

// Only ASCII capitals are folded; bytes of 0x80 and above must match exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes must be equal. The fold is only tried when the bytes differ, so "Offset" matches "offset"
// but not "Offsets".
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace

// Each '|'-separated segment is tested in turn; an empty list holds nothing. Example: names
// "FileInformationClass|Filter|#" holds "filter" and "3" but not "3a" or "".
bool names_include(std::string_view names, std::string_view member) {
    while (!names.empty()) {
        const size_t bar = names.find('|');
        const std::string_view name = names.substr(0, bar);
        // "*" stands for a name read from the capture, so any member may match it.
        if (name == ANY_MEMBER || same_name(name, member)) return true;
        if (name == NUMBERED_MEMBERS && !member.empty() &&
            std::all_of(member.begin(), member.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
        // The last segment has no bar after it; without this break, remove_prefix(npos + 1) would
        // be called.
        if (bar == std::string_view::npos) break;
        names.remove_prefix(bar + 1);
    }
    return false;
}

// Grows the size itself, not only the capacity, because room() treats the whole size as writable
// space. It at least doubles, so many small puts resize only a logarithmic number of times.
// Pointers that room() returned earlier are invalid after this call.
void JsonBuilder::grow(size_t n) {
    buf_.resize(std::max(2 * buf_.size(), len_ + n));
}

// Writes ', "key": ' (the comma and space only after the first member) through one pointer, so it
// reserves key.size() + 6 up front. The key is copied without escaping.
void JsonBuilder::key(std::string_view key) {
    char* p = room(key.size() + 6);
    char* const start = p;
    if (count_++ > 0) {
        *p++ = ',';
        *p++ = ' ';
    }
    *p++ = '"';
    copy_short(p, key.data(), key.size());
    p += key.size();
    std::memcpy(p, "\": ", 3);
    // len_ moves once, by the distance the pointer travelled, because the bytes were written
    // through p rather than through put().
    len_ += static_cast<size_t>(p + 3 - start);
}

// Same framing as key(), but the key is escaped, so its length is unknown in advance and each
// piece goes through put().
void JsonBuilder::escaped_key(const std::string& key) {
    if (count_++ > 0) put(", ", 2);
    put('"');
    escape(key.data(), key.size());
    put("\": ", 3);
}

void JsonBuilder::escape(const char* s, size_t n) {
    size_t run = 0;  // start of the bytes copied as they are
    // The next search starts just after the byte that was escaped.
    for (size_t i = next_escaped(s, n, 0); i < n; i = next_escaped(s, n, i + 1)) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        put(s + run, i - run);
        run = i + 1;
        switch (c) {
            case '\t': put("\\t", 2); break;
            case '\n': put("\\n", 2); break;
            case '\r': put("\\r", 2); break;
            case '"': put("\\\"", 2); break;
            case '\\': put("\\\\", 2); break;
            default: {
                static const char hex[] = "0123456789abcdef";
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                put(u, sizeof u);
            }
        }
    }
    // Copies what follows the last escaped byte, or the whole string when nothing needed escaping.
    put(s + run, n - run);
}

void JsonBuilder::quoted(std::string_view val) {
    put('"');
    escape(val.data(), val.size());
    put('"');
}

// put_decimal fills backwards from end and returns the first digit; 24 bytes hold the 20 digits of
// the largest uint64_t.
void JsonBuilder::number(uint64_t val) {
    char digits[24];
    char* end = digits + sizeof digits;
    const char* start = put_decimal(end, val);
    put(start, static_cast<size_t>(end - start));
}

bool JsonBuilder::wants(std::string_view k) const {
    // Always true while building. While probing, it is true only until the member is found and
    // only for its name, so add_made skips formatting for every other member.
    return !probing_ || (!found_ && same_name(k, member_));
}

bool JsonBuilder::probe(std::string_view k) {
    // count_ also goes up while probing, so count() reports how many members the detail offered
    // either way.
    ++count_;
    if (found_ || !same_name(k, member_)) return false;
    found_ = true;
    return true;
}

void JsonBuilder::add_str(std::string_view k, std::string_view val) {
    if (probing_) {
        // keep() restarts the buffer at offset 0, so the found value, unescaped and unquoted,
        // becomes the whole result.
        if (probe(k)) keep(val.data(), val.size());
        return;
    }
    key(k);
    quoted(val);
}

void JsonBuilder::add_str(std::string_view k, const FlagText& val) {
    const std::string_view text = val.view();
    if (probing_) {
        if (probe(k)) keep(text.data(), text.size());
        return;
    }
    key(k);
    // No escape pass is needed, so the value and its two quotes are copied in one step.
    char* p = room(text.size() + 2);
    p[0] = '"';
    copy_short(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    len_ += text.size() + 2;
}

void JsonBuilder::add_uint(std::string_view k, uint64_t val) {
    if (probing_) {
        if (probe(k)) {
            // Clears the buffer so the digits become the only content, as keep() does for text.
            len_ = 0;
            number(val);
        }
        return;
    }
    key(k);
    number(val);
}

// Builds "0x..." with its quotes from the end backwards, in lowercase without leading zeros; 0
// gives "0x0" and 255 gives "0xff". While probing, the quotes are left out (p + 1, length - 2).
void JsonBuilder::add_hex(std::string_view k, uint64_t val) {
    static const char hex[] = "0123456789abcdef";
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '"';
    do {
        *--p = hex[val & 0xF];
        val >>= 4;
    } while (val != 0);
    *--p = 'x';
    *--p = '0';
    *--p = '"';
    if (probing_) {
        if (probe(k)) keep(p + 1, static_cast<size_t>(digits + sizeof digits - p) - 2);
        return;
    }
    key(k);
    put(p, static_cast<size_t>(digits + sizeof digits - p));
}

// Written as the quoted strings "True" and "False", not as JSON true and false.
void JsonBuilder::add_bool_str(std::string_view k, bool val) {
    if (probing_) {
        if (probe(k)) keep(val ? "True" : "False", val ? 4 : 5);
        return;
    }
    key(k);
    if (val)
        put("\"True\"", 6);
    else
        put("\"False\"", 7);
}

void JsonBuilder::add_str_escaped_key(const std::string& k, std::string_view val) {
    // Probing compares the key by name and keeps the value unescaped, so the plain add_* path
    // already does the right thing.
    if (probing_) return add_str(k, val);
    escaped_key(k);
    quoted(val);
}

void JsonBuilder::add_uint_escaped_key(const std::string& k, uint64_t val) {
    if (probing_) return add_uint(k, val);
    escaped_key(k);
    number(val);
}

void read_pml_string_into(std::string& out, const ByteReader& r, int64_t at, bool is_ascii,
                          int32_t char_count) {
    out.clear();
    // Nothing is read for a zero or negative count or for a region without data; out is already
    // cleared.
    if (char_count <= 0 || r.data == nullptr) return;
    // The byte length is computed in 64 bits; UTF-16 takes two bytes per character.
    const int64_t bytes = is_ascii ? int64_t{char_count} : 2 * int64_t{char_count};
    if (!r.has_at(at, bytes)) return;
    if (is_ascii) {
        out.assign(reinterpret_cast<const char*>(r.data + at), static_cast<size_t>(char_count));
    } else {
        append_utf16le_as_utf8(out, r.data + at, char_count);
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
}

void counted_string_at(std::string& out, const ByteReader& r, int64_t info_at, int64_t chars_at) {
    out.clear();
    if (!r.has_at(info_at, 2)) return;
    const uint16_t info = r.u16_at(info_at);
    if (info_count(info) == 0) return;
    read_pml_string_into(out, r, chars_at, info_is_ascii(info), info_count(info));
}

// On false, out is left as it was and the cursor does not move. On success the cursor moves the
// full byte length even though trailing zeros were trimmed.
bool read_counted_string(ByteReader& r, uint16_t info, std::string& out) {
    const int32_t bytes = info_byte_length(info);
    if (bytes == 0 || !r.has(bytes)) return false;
    read_pml_string_into(out, r, r.pos, info_is_ascii(info), info_count(info));
    r.skip(bytes);
    return true;
}

std::string format_filetime_local(uint64_t ft, int32_t tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    // Subtraction wraps in uint64_t; the cast turns times before the Unix epoch into negative
    // counts.
    const int64_t unix_100ns = static_cast<int64_t>(ft - FILETIME_UNIX_EPOCH);
    int64_t unix_secs = unix_100ns / static_cast<int64_t>(TICKS_PER_SECOND);
    // C++ division truncates toward zero. This and the day step below floor instead, so -1 tick
    // becomes second -1 rather than second 0.
    if (unix_100ns % static_cast<int64_t>(TICKS_PER_SECOND) < 0) --unix_secs;
    const int64_t local_secs = unix_secs + tz_offset_seconds;
    int64_t days = local_secs / 86400;
    if (local_secs % 86400 < 0) --days;
    const int64_t sod = local_secs - days * 86400;
    int64_t year;
    unsigned month, day;
    pml_fmt::civil_from_days(days, year, month, day);
    const int hour = static_cast<int>(sod / 3600);
    // Converts to a 12-hour clock: hour 0 shows as 12, and 13 shows as 1. Example: sod 3723 gives
    // 1:02:03 AM.
    int hour12 = hour % 12;
    if (hour12 == 0) hour12 = 12;
    // M/D/YYYY h:MM:SS AM, written from the end.
    char out[64];
    char* const end = out + sizeof out;
    // The text is built right to left, starting with the three-byte " AM" or " PM" suffix.
    char* p = end - 3;
    std::memcpy(p, sod < 43200 ? " AM" : " PM", 3);
    p = put_digits(p, static_cast<uint64_t>(sod % 60), 2);
    *--p = ':';
    p = put_digits(p, static_cast<uint64_t>(sod % 3600 / 60), 2);
    *--p = ':';
    p = put_decimal(p, static_cast<uint64_t>(hour12));
    *--p = ' ';
    p = pml_fmt::put_signed_decimal(p, year);
    *--p = '/';
    p = put_decimal(p, day);
    *--p = '/';
    p = put_decimal(p, month);
    return std::string(p, end);
}

std::string format_cpu_ticks(uint64_t ticks) {
    char out[32];
    char* const end = out + sizeof out;
    // The remainder is always written with seven zero-padded digits, so a remainder of 5 shows as
    // .0000005.
    char* p = put_digits(end, ticks % TICKS_PER_SECOND, 7);
    *--p = '.';
    p = put_decimal(p, ticks / TICKS_PER_SECOND);
    return std::string(p, end);
}

std::string format_profiling_ticks(uint64_t ticks) { return format_cpu_ticks(ticks) + " seconds"; }
