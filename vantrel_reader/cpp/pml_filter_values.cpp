/*
 * Converts the texts that filter leaves compare with into numbers (event class, duration ticks,
 * FILETIME, integers, logon ids, booleans) and recognises patterns that can be matched without a
 * regular expression. The converters share trimming, upper-casing and strtoll/strtoull/strtod
 * wrappers that fail only when nothing was parsed or the value overflowed. Each converter returns
 * -1, or 0 for times, on text it cannot read.
 */
#include "pml_filter_values.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace pml_filter {

namespace {

unsigned char lower(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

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
    // An end pointer still at the start means no number was read; trailing text is accepted, so
    // "12abc" parses as 12.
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
    // The strict bounds reject both ±2^63, and the negated form also rejects NaN, for which every
    // comparison is false.
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

}  // namespace

std::optional<std::string> is_exact_regex(const std::string& pattern) {
    // At least one character must sit between the anchors, so "^$" is refused; "^Read File$"
    // yields "Read File".
    if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
    std::string inner = pattern.substr(1, pattern.size() - 2);
    for (char c : inner)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ' ')
            return std::nullopt;
    return inner;
}

std::optional<std::string> is_plain_substring(const std::string& pattern) {
    if (pattern.empty()) return std::nullopt;
    // Any regular-expression metacharacter disqualifies the pattern; an empty pattern is refused
    // before this check.
    if (pattern.find_first_of("$()*+.?[\\]^{|}") != std::string::npos) return std::nullopt;
    return pattern;
}

bool ci_contains(const std::string& haystack, const std::string& needle) {
    const size_t n = needle.size();
    if (n == 0) return true;
    if (haystack.size() < n) return false;
    const unsigned char first = lower(needle[0]);
    // The haystack is already known to be at least as long as the needle, so this subtraction
    // cannot wrap.
    const size_t last_start = haystack.size() - n;
    for (size_t i = 0; i <= last_start; ++i) {
        if (lower(haystack[i]) != first) continue;
        size_t k = 1;
        while (k < n && lower(haystack[i + k]) == lower(needle[k])) ++k;
        if (k == n) return true;
    }
    return false;
}

int convert_event_class(const std::string& text) {
    const std::string name = to_upper(trim(text));
    static const std::pair<const char*, int> classes[] = {
        {"UNKNOWN", 0},     {"PROCESS", 1},   {"REGISTRY", 2}, {"FILE SYSTEM", 3},
        {"FILE_SYSTEM", 3}, {"PROFILING", 4}, {"NETWORK", 5},
    };
    // Names compare after trimming and upper-casing, so " file system " gives 3. Other text falls
    // back to a decimal number, so "7" gives 7, while non-numbers and values outside int give -1.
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
    // Ticks are 100 ns units, ten million per second: "1.5" gives 15000000.
    if (!double_to_i64(seconds * 10000000.0, ticks)) return -1;
    return ticks;
}

uint64_t convert_timestamp_to_filetime(const std::string& text, int tz_offset_seconds) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int year, month, day, hour, minute, second;
    char sep;
    // Each separator is any one non-blank character, so "YYYY-MM-DDTHH:MM:SS" and "YYYY/MM/DD
    // HH:MM:SS" both read; the seconds stop at a '.'.
    if (!(in >> year >> sep >> month >> sep >> day >> sep >> hour >> sep >> minute >> sep >> second))
        return 0;
    // Values this far out name no FILETIME; refusing them keeps the
    // arithmetic below (year - 1900, month - 1) from overflowing.
    constexpr int FIELD_LIMIT = 1000000;
    for (int v : {year, month, day, hour, minute, second})
        if (v < -FIELD_LIMIT || v > FIELD_LIMIT) return 0;

    double fraction = 0.0;
    const size_t t = text.find('T');
    if (t != std::string::npos) {
        const size_t dot = text.find('.', t);
        if (dot != std::string::npos) {
            // The fraction starts at the first '.' after the 'T'. A leading "0" turns ".25" into
            // "0.25", and the cut drops a zone suffix starting with '+', '-' or 'Z'. Text without
            // a 'T' gets no fraction.
            std::string frac = "0" + text.substr(dot);
            const size_t cut = frac.find_first_of("+-Z", 1);
            if (cut != std::string::npos) frac.resize(cut);
            if (!parse_double(frac, fraction)) fraction = 0.0;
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
    // timegm reads the fields as UTC and normalises out-of-range ones, so a month of 13 rolls into
    // the next year.
    const time_t secs = timegm(&tmv);
    if (secs == static_cast<time_t>(-1)) return 0;

    int64_t frac_ticks;
    if (!double_to_i64(fraction * 10000000.0, frac_ticks)) frac_ticks = 0;
    int64_t ticks;
    // Subtracting the offset turns the local reading into UTC before scaling. Adding
    // 116444736000000000 moves the origin from 1970 to the FILETIME origin, so
    // "1970-01-01T00:00:01" at offset 0 gives 116444736010000000. Any overflow returns 0.
    if (__builtin_mul_overflow(static_cast<int64_t>(secs) - tz_offset_seconds, int64_t{10000000},
                               &ticks) ||
        __builtin_add_overflow(ticks, frac_ticks, &ticks) ||
        __builtin_add_overflow(ticks, int64_t{116444736000000000}, &ticks))
        return 0;
    return static_cast<uint64_t>(ticks);
}

int64_t convert_int(const std::string& text) {
    const std::string t = trim(text);
    // A "0x" prefix needs at least one more character and parses as unsigned hexadecimal. Values
    // above INT64_MAX come out negative after the cast.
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
    // Without a colon the id reads like any integer. With one, both halves are hexadecimal, so
    // "0:3e7" gives 999.
    if (colon == std::string::npos) return convert_int(t);
    unsigned long long high, low;
    if (!parse_ull(t.substr(0, colon), 16, high) || !parse_ull(t.substr(colon + 1), 16, low))
        return -1;
    return static_cast<int64_t>((high << 32) | low);
}

int convert_bool(const std::string& text) {
    const std::string t = to_upper(trim(text));
    // Only TRUE, FALSE, 1 and 0 are accepted, in any case after trimming.
    if (t == "TRUE" || t == "1") return 1;
    if (t == "FALSE" || t == "0") return 0;
    return -1;
}

}  // namespace pml_filter
