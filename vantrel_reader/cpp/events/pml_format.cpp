/*
 * Turns event fields into display text: operation names from the name tables, result codes, event
 * classes, timestamps and durations. A timestamp goes from FILETIME ticks through whole Unix
 * seconds and a day count to a calendar date. TimestampWriter keeps the text of the last whole
 * second it wrote, so rows within one second only rewrite the seven-digit fraction. The put_*
 * helpers write digits backward from a buffer's end and return where the text starts. The write
 * functions fill `out` forward and return the number of bytes written.
 */
#include "events/pml_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace pml_fmt {

// Converts a count of days since 1970-01-01 (negative before it) into a proleptic Gregorian year,
// a month from 1 to 12 and a day of the month. Day 0 traces to z 719468, era 4, doe 135080, yoe
// 369, doy 306 and mp 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Era-based conversion: 400-year eras of 146097 days, years from March.
    const int64_t z = days + 719468;
    // Floor division: days before 0000-03-01 (z < 0) fall in a negative era instead of being
    // rounded toward zero.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // Counting months from March puts January and February at the end of the counted year, so
    // those two months belong to the next calendar year.
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// A found, nonempty sub-operation name wins. A sub-operation missing from the table shows
// "<Unknown>" only when it is nonzero and the operation has sub-operations. Otherwise the result
// is the operation's name, or "<Unknown: N>" with N in decimal. A negative sub_operation skips the
// sub-operation table entirely.
std::string format_operation(uint32_t event_class, uint16_t operation, int32_t sub_operation,
                             bool op_has_sub_ops, const std::string* network_protocol,
                             const NameTable& op_lut, const NameTable& sub_op_lut) {
    std::string name;
    bool named = false;
    if (sub_operation >= 0) {
        auto it = sub_op_lut.find(lut_key(operation, static_cast<uint32_t>(sub_operation)));
        if (it != sub_op_lut.end()) {
            if (!it->second.empty()) {
                name = it->second;
                named = true;
            }
        } else if (sub_operation != 0 && op_has_sub_ops) {
            name = "<Unknown>";
            named = true;
        }
    }
    if (!named) {
        auto it = op_lut.find(lut_key(event_class, operation));
        name = it != op_lut.end() ? it->second
                                  : "<Unknown: " + std::to_string(operation) + ">";
    }
    if (network_protocol && !network_protocol->empty()) return *network_protocol + " " + name;
    return name;
}

// Hexadecimal is unpadded, so an unlisted 0x5 prints as "0x5".
std::string format_result(uint32_t result_code, const NameTable& err_lut) {
    auto it = err_lut.find(result_code);
    if (it != err_lut.end()) return it->second;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", result_code);
    return buf;
}

std::string format_event_class(uint32_t event_class) {
    switch (event_class) {
        case 0: return "Unknown";
        case EC_PROCESS: return "Process";
        case EC_REGISTRY: return "Registry";
        case EC_FILE_SYSTEM: return "File System";
        case EC_PROFILING: return "Profiling";
        case EC_NETWORK: return "Network";
        default: return std::to_string(event_class);
    }
}

// Writes exactly `width` digits backward, ending just before `end`, zero-padded and dropping any
// higher digits: v 7 with width 3 gives "007".
char* put_digits(char* end, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return end;
}

// Writes at least one digit, so 0 prints "0".
char* put_decimal(char* end, uint64_t v) {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

char* put_signed_decimal(char* end, int64_t v) {
    if (v >= 0) return put_decimal(end, static_cast<uint64_t>(v));
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude 9223372036854775808
    // fits in uint64_t but not in int64_t.
    end = put_decimal(end, ~static_cast<uint64_t>(v) + 1);
    *--end = '-';
    return end;
}

namespace {

// Durations below this many ticks print the same from integer arithmetic
// as from the double quotient with seven decimals.
constexpr uint64_t EXACT_DURATION_TICKS = 4000000000000000ULL;

}  // namespace

// The formatters below write their digits directly: they run once per row
// of every batch, and a printf per value costs more than the rest of the row.
namespace {

// "00".."99": two digits per table read.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs DIGIT_PAIRS;

inline void put_pair(char* out, unsigned v) { std::memcpy(out, DIGIT_PAIRS.text + 2 * v, 2); }

// The seven decimals of a fraction of a second (below 10^7) in ticks.
inline void put_fraction(char* out, unsigned fraction) {
    // For example, fraction 1234567 splits into high 1234 and low 567, which are written as "12",
    // "34", "56" and "7".
    const unsigned high = fraction / 1000, low = fraction % 1000;
    put_pair(out, high / 100);
    put_pair(out + 2, high % 100);
    put_pair(out + 4, low / 10);
    out[6] = static_cast<char>('0' + low % 10);
}

// A time of day on a proleptic Gregorian date.
struct CivilTime {
    int64_t year;
    unsigned month, day, second_of_day;
};

// `whole` seconds since 1601 (after the Unix epoch) shifted by `tz` seconds.
CivilTime civil_time(uint64_t whole, int tz) {
    // The epoch falls on a whole second, so no row's second is split.
    static_assert(FILETIME_UNIX_EPOCH % TICKS_PER_SECOND == 0, "epoch on a whole second");
    // write calls this only for timestamps after the epoch, so the unsigned difference cannot
    // wrap.
    const int64_t secs = static_cast<int64_t>(whole - FILETIME_UNIX_EPOCH / TICKS_PER_SECOND) + tz;
    int64_t days = secs / 86400;
    int64_t sod = secs % 86400;
    // % truncates toward zero, so a negative second moves into the previous day: secs -1 becomes
    // day -1 at second 86399, which is 1969-12-31 23:59:59.
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    CivilTime t{0, 0, 0, static_cast<unsigned>(sod)};
    civil_from_days(days, t.year, t.month, t.day);
    return t;
}

}  // namespace

size_t TimestampWriter::write(char* out, uint64_t timestamp) {
    // Ticks at or before the Unix epoch print as their plain decimal count, not as a date.
    if (timestamp <= FILETIME_UNIX_EPOCH) {
        char digits[24];
        const char* p = put_decimal(digits + sizeof digits, timestamp);
        const size_t n = static_cast<size_t>(digits + sizeof digits - p);
        std::memcpy(out, p, n);
        return n;
    }
    const uint64_t whole = timestamp / TICKS_PER_SECOND;
    const unsigned fraction = static_cast<unsigned>(timestamp - whole * TICKS_PER_SECOND);
    // The prefix depends only on the whole second and tz_, so rows that share a second reuse
    // second_text_ and write only their fraction.
    if (!have_second_ || whole != second_) {
        const CivilTime t = civil_time(whole, tz_);
        if (t.year < 0 || t.year > 9999) {
            // Years of other widths are rare enough for printf (and not kept).
            const unsigned s = t.second_of_day;
            const int n = std::snprintf(out, MAX_WRITTEN, "%04d-%02u-%02uT%02u:%02u:%02u.%07u",
                                        static_cast<int>(t.year), t.month, t.day, s / 3600,
                                        s % 3600 / 60, s % 60, fraction);
            // second_ and have_second_ stay unchanged here, so the cached prefix still matches the
            // second it was made for.
            return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), MAX_WRITTEN - 1);
        }
        char* p = second_text_;
        // The year is within 0 to 9999 here, so both halves are below 100, as put_pair requires.
        put_pair(p, static_cast<unsigned>(t.year / 100));
        put_pair(p + 2, static_cast<unsigned>(t.year % 100));
        p[4] = '-';
        put_pair(p + 5, t.month);
        p[7] = '-';
        put_pair(p + 8, t.day);
        p[10] = 'T';
        put_pair(p + 11, t.second_of_day / 3600);
        p[13] = ':';
        put_pair(p + 14, t.second_of_day % 3600 / 60);
        p[16] = ':';
        put_pair(p + 17, t.second_of_day % 60);
        p[19] = '.';
        second_ = whole;
        have_second_ = true;
    }
    // YYYY-MM-DDTHH:MM:SS.fffffff
    std::memcpy(out, second_text_, sizeof second_text_);
    put_fraction(out + sizeof second_text_, fraction);
    return sizeof second_text_ + 7;
}

size_t write_timestamp(char* out, uint64_t timestamp, int tz_offset_seconds) {
    return TimestampWriter(tz_offset_seconds).write(out, timestamp);
}

size_t write_duration(char* out, uint64_t duration) {
    if (duration >= EXACT_DURATION_TICKS) {
        const int n = std::snprintf(out, MAX_WRITTEN, "%.7f",
                                    static_cast<double>(duration) /
                                        static_cast<double>(TICKS_PER_SECOND));
        return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), MAX_WRITTEN - 1);
    }
    // Whole seconds (below 4 * 10^8 here), a point, seven decimals; most
    // durations are under ten seconds, one digit.
    const uint64_t whole = duration / TICKS_PER_SECOND;
    const unsigned fraction = static_cast<unsigned>(duration - whole * TICKS_PER_SECOND);
    size_t n = 1;
    if (whole < 10) {
        out[0] = static_cast<char>('0' + whole);
    } else {
        char digits[24];
        const char* p = put_decimal(digits + sizeof digits, whole);
        n = static_cast<size_t>(digits + sizeof digits - p);
        std::memcpy(out, p, n);
    }
    out[n] = '.';
    put_fraction(out + n + 1, fraction);
    // For example, 12345678 ticks gives whole 1 and fraction 2345678, which is written as
    // "1.2345678" with length 1 + 8 = 9.
    return n + 8;
}

std::string format_timestamp(uint64_t timestamp, int tz_offset_seconds) {
    char buf[MAX_WRITTEN];
    return std::string(buf, write_timestamp(buf, timestamp, tz_offset_seconds));
}

}  // namespace pml_fmt
