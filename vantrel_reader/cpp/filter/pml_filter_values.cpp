#include "filter/pml_filter_values.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include "capture/pml_bytes.h"
#include "capture/pml_utils.h"

namespace pml_filter {

namespace {

// ASCII letter case folding; other bytes stay as they are.
inline unsigned char lower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string to_upper(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The standard number parsers' rules: leading white space, sign, digits,
// rest ignored; failure when nothing was read or the value is out of range.
bool parse_ll(const std::string& s, int base, long long& out) {
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(s.c_str(), &end, base);
    return end != s.c_str() && errno != ERANGE;
}
bool parse_ull(const std::string& s, int base, unsigned long long& out) {
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, base);
    return end != s.c_str() && errno != ERANGE;
}
bool parse_double(const std::string& s, double& out) {
    errno = 0;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end != s.c_str() && errno != ERANGE;
}

// Truncates toward zero; false when the value has no signed 64-bit form.
bool double_to_i64(double v, int64_t& out) {
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

}  // namespace

std::optional<std::string> is_exact_regex(const std::string& pattern) {
    if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
    std::string inner = pattern.substr(1, pattern.size() - 2);
    for (char c : inner)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ' ')
            return std::nullopt;
    return inner;
}

std::optional<std::string> is_plain_substring(const std::string& pattern) {
    if (pattern.empty()) return std::nullopt;
    if (pattern.find_first_of("$()*+.?[\\]^{|}") != std::string::npos) return std::nullopt;
    return pattern;
}

namespace {

// The letter's other case (ASCII letters only; other bytes are their own).
unsigned char other_case(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
    return c;
}

// Whether the n bytes at `text` equal `needle` folding ASCII case.
bool ci_same(const char* text, const char* needle, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (text[k] != needle[k] && lower(text[k]) != lower(needle[k])) return false;
    return true;
}

}  // namespace

bool ci_contains(std::string_view haystack, std::string_view needle) {
    const size_t n = needle.size();
    if (n == 0) return true;
    if (haystack.size() < n) return false;
    const char* const data = haystack.data();
    const size_t starts = haystack.size() - n + 1;
    const unsigned char first = static_cast<unsigned char>(needle[0]);
    const unsigned char last = static_cast<unsigned char>(needle[n - 1]);
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen starts at a time: those whose first and last bytes match (in
    // either case) are compared whole.
    const __m128i first_a = _mm_set1_epi8(static_cast<char>(first));
    const __m128i first_b = _mm_set1_epi8(static_cast<char>(other_case(first)));
    const __m128i last_a = _mm_set1_epi8(static_cast<char>(last));
    const __m128i last_b = _mm_set1_epi8(static_cast<char>(other_case(last)));
    // The last block ends at the last start, overlapping the one before.
    for (bool last_block = false; !last_block && starts >= 16;) {
        if (i + 16 > starts) {
            if (i >= starts) break;
            i = starts - 16;
            last_block = true;
        }
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1));
        const __m128i at_first =
            _mm_or_si128(_mm_cmpeq_epi8(head, first_a), _mm_cmpeq_epi8(head, first_b));
        const __m128i at_last =
            _mm_or_si128(_mm_cmpeq_epi8(tail, last_a), _mm_cmpeq_epi8(tail, last_b));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(at_first, at_last)));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (ci_same(data + at + 1, needle.data() + 1, n - 1)) return true;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    for (; i < starts; ++i)
        if (lower(data[i]) == lower(static_cast<char>(first)) && ci_same(data + i, needle.data(), n))
            return true;
    return false;
}

namespace {

// Whether the n units at `units` equal the ASCII `needle` folding ASCII
// case; a unit above 0x7F equals no needle byte.
bool ci_same_utf16(const uint8_t* units, const char* needle, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const uint16_t c = rd_u16(units + 2 * k);
        if (c > 0x7F) return false;
        const char b = static_cast<char>(c);
        if (b != needle[k] && lower(b) != lower(needle[k])) return false;
    }
    return true;
}

constexpr size_t NO_MATCH = SIZE_MAX;

// The first of `starts` starts where the units equal the needle, or NO_MATCH.
[[gnu::noinline]] size_t first_match_scalar(const uint8_t* units, size_t starts,
                                          std::string_view needle) {
    for (size_t i = 0; i < starts; ++i)
        if (ci_same_utf16(units + 2 * i, needle.data(), needle.size())) return i;
    return NO_MATCH;
}

#if defined(__SSE2__)
// The same for 16 starts or more: sixteen at a time, their units packed to
// bytes (a unit above 0x7F packs to a byte no ASCII needle byte equals);
// those that pass the edges' compare are compared whole. The last block
// ends at the last start, overlapping the one before.
[[gnu::noinline]] size_t first_match_sse2(const uint8_t* units, size_t starts,
                                          std::string_view needle,
                                          const CiUtf16Finder::Edges& e) {
    const size_t n = needle.size();
    const __m128i first_fold = _mm_set1_epi8(e.first_fold);
    const __m128i first_byte = _mm_set1_epi8(e.first_byte);
    const __m128i last_fold = _mm_set1_epi8(e.last_fold);
    const __m128i last_byte = _mm_set1_epi8(e.last_byte);
    auto bytes_at = [units](size_t at) {
        const __m128i* p = reinterpret_cast<const __m128i*>(units + 2 * at);
        return _mm_packus_epi16(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    };
    for (size_t i = 0;; i += 16) {
        const bool last_block = i + 16 >= starts;
        if (last_block) i = starts - 16;
        const __m128i at_first = _mm_cmpeq_epi8(_mm_or_si128(bytes_at(i), first_fold), first_byte);
        const __m128i at_last =
            _mm_cmpeq_epi8(_mm_or_si128(bytes_at(i + n - 1), last_fold), last_byte);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(at_first, at_last)));
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (ci_same_utf16(units + 2 * at, needle.data(), n)) return at;
        }
        if (last_block) return NO_MATCH;
    }
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PML_WIDE_FINDER 1
// first_match_sse2 for 32 starts or more, 32 at a time, on processors with
// AVX2. Packing works within each 16-byte half: the quarters are put back
// in order before the compare. Written apart from first_match_sse2: only
// this function is compiled for AVX2, and a template shared with it would
// not be.
__attribute__((target("avx2"))) size_t first_match_avx2(const uint8_t* units, size_t starts,
                                                        std::string_view needle,
                                                        const CiUtf16Finder::Edges& e) {
    const size_t n = needle.size();
    const __m256i first_fold = _mm256_set1_epi8(e.first_fold);
    const __m256i first_byte = _mm256_set1_epi8(e.first_byte);
    const __m256i last_fold = _mm256_set1_epi8(e.last_fold);
    const __m256i last_byte = _mm256_set1_epi8(e.last_byte);
    auto bytes_at = [units](size_t at) __attribute__((target("avx2"))) {
        const __m256i* p = reinterpret_cast<const __m256i*>(units + 2 * at);
        const __m256i packed = _mm256_packus_epi16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
        return _mm256_permute4x64_epi64(packed, 0xD8);
    };
    for (size_t i = 0;; i += 32) {
        const bool last_block = i + 32 >= starts;
        if (last_block) i = starts - 32;
        const __m256i at_first =
            _mm256_cmpeq_epi8(_mm256_or_si256(bytes_at(i), first_fold), first_byte);
        const __m256i at_last =
            _mm256_cmpeq_epi8(_mm256_or_si256(bytes_at(i + n - 1), last_fold), last_byte);
        uint32_t mask =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(at_first, at_last)));
        for (; mask != 0; mask &= mask - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (ci_same_utf16(units + 2 * at, needle.data(), n)) return at;
        }
        if (last_block) return NO_MATCH;
    }
}
#endif

char fold_bit(unsigned char c) { return static_cast<char>(other_case(c) != c ? 0x20 : 0); }

}  // namespace

CiUtf16Finder::CiUtf16Finder(std::string needle) : needle_(std::move(needle)) {
    if (needle_.empty()) return;
    const unsigned char first = static_cast<unsigned char>(needle_.front());
    const unsigned char last = static_cast<unsigned char>(needle_.back());
    edges_.first_fold = fold_bit(first);
    edges_.first_byte = static_cast<char>(first | static_cast<unsigned char>(fold_bit(first)));
    edges_.last_fold = fold_bit(last);
    edges_.last_byte = static_cast<char>(last | static_cast<unsigned char>(fold_bit(last)));
#if defined(PML_WIDE_FINDER)
    wide_ = __builtin_cpu_supports("avx2");
#endif
}

bool CiUtf16Finder::found_in(const uint8_t* units, int64_t count) const {
    const size_t n = needle_.size();
    if (n == 0) return true;
    if (count < static_cast<int64_t>(n)) return false;
    const size_t starts = static_cast<size_t>(count) - n + 1;
    size_t at = NO_MATCH;
#if defined(PML_WIDE_FINDER)
    if (wide_ && starts >= 32)
        at = first_match_avx2(units, starts, needle_, edges_);
    else
#endif
#if defined(__SSE2__)
    if (starts >= 16)
        at = first_match_sse2(units, starts, needle_, edges_);
    else
#endif
        at = first_match_scalar(units, starts, needle_);
    // The text ends at its first zero unit: the first match counts when it
    // lies before that, and no later one can lie before it.
    return at != NO_MATCH &&
           utf16le_length(units, static_cast<int64_t>(at + n)) == static_cast<int64_t>(at + n);
}

bool ci_equals_utf16(const uint8_t* units, int64_t length, std::string_view needle) {
    return length == static_cast<int64_t>(needle.size()) &&
           ci_same_utf16(units, needle.data(), needle.size());
}

bool ci_begins_with_utf16(const uint8_t* units, int64_t length, std::string_view prefix) {
    return length >= static_cast<int64_t>(prefix.size()) &&
           ci_same_utf16(units, prefix.data(), prefix.size());
}

bool ci_ends_with_utf16(const uint8_t* units, int64_t length, std::string_view suffix) {
    const int64_t n = static_cast<int64_t>(suffix.size());
    return length >= n &&
           ci_same_utf16(units + 2 * static_cast<size_t>(length - n), suffix.data(), suffix.size());
}

bool ci_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ci_same(a.data(), b.data(), a.size());
}

bool ci_begins_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ci_equals(text.substr(0, prefix.size()), prefix);
}

bool ci_ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           ci_equals(text.substr(text.size() - suffix.size()), suffix);
}

bool read_decimal(std::string_view text, long double& out) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return false;
    const bool integer = i == text.size();
    if (!integer) {
        if (text[i] != '.') return false;
        ++i;
        const size_t fraction = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == fraction || i != text.size()) return false;
    }
    const std::string s(text);
    errno = 0;
    char* end = nullptr;
    // Long double holds every 64-bit integer exactly.
    if (integer && s[0] == '-') {
        const long long v = std::strtoll(s.c_str(), &end, 10);
        if (errno == ERANGE) return false;
        out = static_cast<long double>(v);
    } else if (integer) {
        const unsigned long long v = std::strtoull(s.c_str() + (s[0] == '+'), &end, 10);
        if (errno == ERANGE) return false;
        out = static_cast<long double>(v);
    } else {
        out = std::strtold(s.c_str(), &end);
        if (errno == ERANGE) return false;
    }
    return true;
}

int convert_event_class(const std::string& text) {
    const std::string name = to_upper(trim(text));
    static const std::pair<const char*, int> classes[] = {
        {"UNKNOWN", 0},     {"PROCESS", 1},   {"REGISTRY", 2}, {"FILE SYSTEM", 3},
        {"FILE_SYSTEM", 3}, {"PROFILING", 4}, {"NETWORK", 5},
    };
    for (const auto& c : classes)
        if (name == c.first) return c.second;
    long long v;
    if (!parse_ll(text, 10, v) || v < INT_MIN || v > INT_MAX) return -1;
    return static_cast<int>(v);
}

int64_t convert_duration_to_ticks(const std::string& text) {
    double seconds;
    if (!parse_double(text, seconds)) return -1;
    int64_t ticks;
    if (!double_to_i64(seconds * 10000000.0, ticks)) return -1;
    return ticks;
}

namespace {

// Reads an optionally signed decimal number at text[i], moving i past it.
bool read_time_number(const std::string& text, size_t& i, int& out) {
    // Values this far out name no FILETIME; refusing them keeps the
    // calendar arithmetic from overflowing.
    constexpr long FIELD_LIMIT = 1000000;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    const size_t start = i;
    long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i++] - '0');
        if (v > FIELD_LIMIT) return false;
    }
    if (i == start) return false;
    out = static_cast<int>(negative ? -v : v);
    return true;
}

// Reads one separator character (any but a digit or the end) at text[i].
bool skip_separator(const std::string& text, size_t& i) {
    if (i >= text.size() || (text[i] >= '0' && text[i] <= '9')) return false;
    ++i;
    return true;
}

}  // namespace

uint64_t convert_timestamp_to_filetime(const std::string& text, int tz_offset_seconds) {
    int year, month, day, hour, minute, second;
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (!read_time_number(text, i, year) || !skip_separator(text, i) ||
        !read_time_number(text, i, month) || !skip_separator(text, i) ||
        !read_time_number(text, i, day))
        return 0;
    // Date and time are parted by "T" or by blanks.
    if (i < text.size() && (text[i] == 'T' || text[i] == 't')) {
        ++i;
    } else {
        const size_t blanks = i;
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i == blanks) return 0;
    }
    if (!read_time_number(text, i, hour) || !skip_separator(text, i) ||
        !read_time_number(text, i, minute) || !skip_separator(text, i) ||
        !read_time_number(text, i, second))
        return 0;
    // A fraction of a second, read to 100-nanosecond ticks (later digits
    // are cut off); whatever follows it (a zone suffix) is not read.
    int64_t frac_ticks = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int64_t scale = 1000000;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            frac_ticks += (text[i++] - '0') * scale;
            scale /= 10;
        }
    }

    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    tmv.tm_sec = second;
    tmv.tm_min = minute;
    tmv.tm_hour = hour;
    tmv.tm_mday = day;
    tmv.tm_mon = month - 1;
    tmv.tm_year = year - 1900;
    const time_t secs = timegm(&tmv);
    if (secs == static_cast<time_t>(-1)) return 0;

    int64_t ticks;
    if (__builtin_mul_overflow(static_cast<int64_t>(secs) - tz_offset_seconds, int64_t{10000000},
                               &ticks) ||
        __builtin_add_overflow(ticks, frac_ticks, &ticks) ||
        __builtin_add_overflow(ticks, int64_t{116444736000000000}, &ticks))
        return 0;
    return static_cast<uint64_t>(ticks);
}

int64_t convert_int(const std::string& text) {
    const std::string t = trim(text);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        unsigned long long v;
        return parse_ull(t, 16, v) ? static_cast<int64_t>(v) : -1;
    }
    long long v;
    return parse_ll(t, 10, v) ? static_cast<int64_t>(v) : -1;
}

int64_t convert_authentication_id(const std::string& text) {
    const std::string t = trim(text);
    const size_t colon = t.find(':');
    if (colon == std::string::npos) return convert_int(t);
    unsigned long long high, low;
    if (!parse_ull(t.substr(0, colon), 16, high) || !parse_ull(t.substr(colon + 1), 16, low))
        return -1;
    return static_cast<int64_t>((high << 32) | low);
}

int convert_bool(const std::string& text) {
    const std::string t = to_upper(trim(text));
    if (t == "TRUE" || t == "1") return 1;
    if (t == "FALSE" || t == "0") return 0;
    return -1;
}

}  // namespace pml_filter
