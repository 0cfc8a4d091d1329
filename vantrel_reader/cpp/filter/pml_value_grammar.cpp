/*
 * Reads the text of a filter value as the 64-bit number its field compares with: integers (decimal
 * or 0x hexadecimal), durations and timestamps in 100 ns ticks, booleans, event class names or
 * codes, and HIGH:LOW logon ids. Each reader trims blanks and takes the whole text, or throws
 * std::invalid_argument with a message quoting it. A time tries the "+duration" form, then a full
 * date and time, then a time of day; the relative and zoneless ones rely on the TimeBasis for the
 * first event and the local offset. read_value picks the reader by value kind.
 */
#include "filter/pml_value_grammar.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace pml_filter {

// Shown in every message that refuses a text as a time.
const char* const TIME_FORMS =
    "YYYY-MM-DD HH:MM[:SS[.fffffff]] (a blank or T between; optionally Z or +-HH:MM), "
    "HH:MM[:SS] on the first event's day, or +N[unit] after the first event (e.g. +30s, "
    "+2min)";

namespace {

// A tick is 100 ns, so ten million make a second; full times count ticks from 1601-01-01.
constexpr int64_t TICKS_PER_SECOND = 10000000;
constexpr int64_t TICKS_PER_DAY = 86400 * TICKS_PER_SECOND;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t DAYS_1601_TO_1970 = 134774;
// 9999-12-31 23:59:59.9999999 UTC, the last time a capture can hold.
constexpr int64_t LAST_TICK = 2650467743999999999;
// Members of a time longer than this many digits are no possible ones;
// reading stops counting there, so nothing overflows.
constexpr int MAX_MEMBER_DIGITS = 9;

// read_event_class and read_logon_id catch this exception from read_integer to try or report other
// forms.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// At least one character must follow "0x", so "0x" alone is not taken as hexadecimal.
bool has_hex_prefix(std::string_view s, size_t i) {
    return s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
}

// Hexadecimal digits, all of `s`, as an unsigned number; false when there
// are none, another character, or more than 64 bits (`too_large` set).
bool hex_value(std::string_view s, uint64_t& out, bool& too_large) {
    too_large = false;
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        // Tested before the shift: once the top four bits are in use, another digit would push
        // bits past 64. Leading zeros leave v at 0, so "0000000000000000ff" still fits.
        if (v >> 60) too_large = true;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    out = v;
    return true;
}

// A non-negative number: value = digits × 10^exponent. `too_large` marks a
// hexadecimal number beyond 64 bits.
struct Decimal {
    std::string digits;
    int64_t exponent = 0;
    bool too_large = false;
};

// Reads a number at s[i] (digits with an optional fraction, or a fraction
// alone, then an optional exponent; or 0x and hexadecimal digits) and moves
// i past it; false when none starts there.
bool read_number(std::string_view s, size_t& i, Decimal& out) {
    // The value of a hexadecimal number is stored as decimal digits with exponent 0, so scale
    // treats both forms alike.
    if (has_hex_prefix(s, i) && hex_digit(s[i + 2]) >= 0) {
        size_t j = i + 2;
        while (j < s.size() && hex_digit(s[j]) >= 0) ++j;
        uint64_t v;
        hex_value(s.substr(i + 2, j - i - 2), v, out.too_large);
        out.digits = std::to_string(v);
        i = j;
        return true;
    }
    size_t j = i;
    while (j < s.size() && is_digit(s[j])) out.digits += s[j++];
    // whole records digits before any point, so ".5" and "5." are numbers but "." is not.
    const bool whole = !out.digits.empty();
    if (j < s.size() && s[j] == '.') {
        size_t k = j + 1;
        while (k < s.size() && is_digit(s[k])) {
            out.digits += s[k++];
            --out.exponent;
        }
        if (!whole && k == j + 1) return false;  // "." alone
        j = k;
    } else if (!whole) {
        return false;
    }
    // An exponent only where digits follow its letter and sign.
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        bool negative = false;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
        // Without digits after the letter and sign, the 'e' stays unread and becomes unit text, so
        // "5e" reads 5 with the unit "e".
        if (k < s.size() && is_digit(s[k])) {
            int64_t e = 0;
            while (k < s.size() && is_digit(s[k])) {
                // Capping the sum keeps e from overflowing; for any nonzero number an exponent
                // that large already makes scale answer TooLarge or NotWhole.
                if (e < 1000000) e = e * 10 + (s[k] - '0');
                ++k;
            }
            out.exponent += negative ? -e : e;
            j = k;
        }
    }
    i = j;
    return true;
}

enum class Scaled { Ok, NotWhole, TooLarge };

// n × mult × 10^power as whole ticks.
Scaled scale(const Decimal& n, int64_t mult, int power, int64_t& out) {
    if (n.too_large) return Scaled::TooLarge;
    std::string_view digits(n.digits);
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    int64_t exponent = n.exponent + power;
    // Each trailing zero moves into the exponent: "1.50" with ms (power 4) gives digits "15",
    // exponent -2 + 4 + 1 = 3, so 15000 ticks. Digits left with a negative exponent are a fraction
    // of a tick.
    while (!digits.empty() && digits.back() == '0') {
        digits.remove_suffix(1);
        ++exponent;
    }
    // Zero digits, whatever the exponent, is zero ticks.
    if (digits.empty()) {
        out = 0;
        return Scaled::Ok;
    }
    if (exponent < 0) return Scaled::NotWhole;
    // A value of more than 19 digits is at least 10^19, past INT64_MAX, while 19 digits always fit
    // the uint64_t built below.
    if (static_cast<int64_t>(digits.size()) + exponent > 19) return Scaled::TooLarge;
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');  // at most 19 digits
    for (int64_t k = 0; k < exponent; ++k)
        if (__builtin_mul_overflow(v, uint64_t{10}, &v)) return Scaled::TooLarge;
    // The product with mult is checked against INT64_MAX as well, since ticks are signed.
    if (__builtin_mul_overflow(v, static_cast<uint64_t>(mult), &v) || v > INT64_MAX)
        return Scaled::TooLarge;
    out = static_cast<int64_t>(v);
    return Scaled::Ok;
}

struct Unit {
    const char* name;
    int64_t mult;
    int power;  // ticks per unit: mult × 10^power
};
// For example "ns" is 10^-2 ticks (a nanosecond is a hundredth of a tick), "s" 10^7, and "min" 6 ×
// 10^8, sixty seconds.
constexpr Unit UNITS[] = {
    {"ns", 1, -2}, {"us", 1, 1}, {"\xC2\xB5s", 1, 1}, {"ms", 1, 4}, {"s", 1, 7}, {"min", 6, 8},
};
constexpr const char* UNIT_LIST = "ns, us, ms, s, min";

enum class Duration { Ok, NotNumber, UnknownUnit, NotWhole, TooLarge };

// A number with an optional unit, all of `s`, as ticks; `unit` is the
// text where a unit is due.
Duration duration_ticks(std::string_view s, int64_t& out, std::string_view& unit) {
    size_t i = 0;
    Decimal n;
    if (!read_number(s, i, n)) return Duration::NotNumber;
    while (i < s.size() && is_blank(s[i])) ++i;
    unit = s.substr(i);
    // No unit text means seconds, UNITS[4]; names compare folding ASCII case, so "MS" is
    // milliseconds.
    const Unit* found = unit.empty() ? &UNITS[4] : nullptr;
    for (const Unit& u : UNITS)
        if (!found && same_folded(unit, u.name)) found = &u;
    if (!found) {
        // Trailing text of letters (or the bytes used by the table's non-ASCII name) is reported
        // as an unknown unit; anything else, as in "5 ms!" or "5:00", means the text is no
        // duration at all.
        for (char c : unit) {
            const unsigned char b = static_cast<unsigned char>(c);
            if (!(lower(c) >= 'a' && lower(c) <= 'z') && b != 0xC2 && b != 0xB5)
                return Duration::NotNumber;
        }
        return Duration::UnknownUnit;
    }
    switch (scale(n, found->mult, found->power, out)) {
        case Scaled::Ok: return Duration::Ok;
        case Scaled::NotWhole: return Duration::NotWhole;
        case Scaled::TooLarge: return Duration::TooLarge;
    }
    return Duration::NotNumber;
}

std::string unknown_unit(std::string_view unit, std::string_view text) {
    return "unknown unit " + quoted(unit) + " in " + quoted(text) + " (units: " + UNIT_LIST + ")";
}

std::string not_whole_steps(std::string_view text) {
    return quoted(text) + " is not a whole number of 100 ns steps";
}

// -- times -------------------------------------------------------------

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {  // days since 1970-01-01
    // Counts years from March so that the leap day ends each year; a 400-year era has 146097 days,
    // and 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: y 1969, era 4,
    // yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0. Subtracting 399 makes the
    // era division floor for negative years.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t days_in_month(int64_t y, int64_t m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
    return days[m - 1];
}

// Digits at s[i], moving i past them; their count in `n` (values beyond
// MAX_MEMBER_DIGITS digits stay large, never overflow).
bool member(std::string_view s, size_t& i, int64_t& v, int& n) {
    v = 0;
    n = 0;
    while (i < s.size() && is_digit(s[i])) {
        // Only the first ten digits are accumulated, at most 9999999999, so v never overflows; n
        // still counts every digit for the callers' length checks.
        if (n < MAX_MEMBER_DIGITS + 1) v = v * 10 + (s[i] - '0');
        ++n;
        ++i;
    }
    return n > 0;
}

void skip_blanks(std::string_view s, size_t& i) {
    while (i < s.size() && is_blank(s[i])) ++i;
}

// What parts two members: blanks, or one character that is no digit (a
// whole UTF-8 sequence), with blanks around it. `zone_chars` lets "Z", "+"
// and "-" part them; where a zone may follow, they start it.
bool separator(std::string_view s, size_t& i, bool zone_chars) {
    const size_t start = i;
    skip_blanks(s, i);
    const bool blanks = i > start;
    // With zone_chars false, a '+', '-' or 'Z' is left in place; any blanks before it still count
    // as a separator, but the next member read then fails, so the character remains to start a
    // zone.
    if (i < s.size() && !is_digit(s[i]) &&
        (zone_chars || (s[i] != '+' && s[i] != '-' && s[i] != 'Z' && s[i] != 'z'))) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        skip_blanks(s, i);
        return true;
    }
    return blanks;
}

// The clock members of a time, and its fraction of a second in ticks.
struct Clock {
    int64_t hour = 0, minute = 0, second = 0, fraction = 0;
    bool possible = true;       // every member within its range
    bool whole_ticks = true;    // no fraction digit past the seventh but 0
};

// ".digits" at s[i]: the fraction in ticks.
void fraction(std::string_view s, size_t& i, Clock& c) {
    if (i >= s.size() || s[i] != '.') return;
    ++i;
    // The first digit is worth 10^6 ticks and the seventh 1 tick, so ".25" gives 2500000. Past the
    // seventh digit scale is 0, and only zeros keep the value whole: ".12345678" clears
    // whole_ticks.
    int64_t scale = 1000000;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        if (scale > 0) c.fraction += (s[i] - '0') * scale;
        else if (s[i] != '0') c.whole_ticks = false;
        scale /= 10;
    }
}

enum class Form { None, Possible, Impossible };

// Year, month, day, hour, minute, optional second and fraction and zone,
// all of `s`. Out-of-range members make the form Impossible; `year` is
// set for the caller's message.
Form full_time(std::string_view s, int64_t& local_ticks, std::optional<int64_t>& zone_east,
               int64_t& year, bool& whole_ticks, bool& zone_possible) {
    size_t i = 0;
    int64_t month, day;
    int n[6];
    Clock c;
    // Date members and the date-to-hour gap accept any non-digit separator, 'T' included; hour to
    // minute uses zone_chars false so that a sign or 'Z' is never taken as that separator.
    if (!member(s, i, year, n[0]) || !separator(s, i, true) || !member(s, i, month, n[1]) ||
        !separator(s, i, true) || !member(s, i, day, n[2]) || !separator(s, i, true) ||
        !member(s, i, c.hour, n[3]) || !separator(s, i, false) || !member(s, i, c.minute, n[4]))
        return Form::None;
    // A missing second counts as one digit so that the length check below passes.
    n[5] = 1;
    const size_t after_minute = i;
    // Without ":SS", i returns to just after the minute so that any blank or character taken by
    // the separator is still there for the zone, as in "2024-01-02 10:30 +01:00".
    if (!(separator(s, i, false) && member(s, i, c.second, n[5]))) {
        i = after_minute;
        c.second = 0;
        n[5] = 1;
    } else {
        fraction(s, i, c);
    }
    skip_blanks(s, i);
    zone_possible = true;
    // 'Z' sets an offset of zero, which differs from no zone: the basis offset is then not
    // applied.
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        zone_east = 0;
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const bool west = s[i++] == '-';
        int64_t hh, mm;
        int nh, nm;
        // A zone needs exactly two hour digits and two minute digits around a colon; "+25:00"
        // parses but is marked as no possible zone, which gives its own message.
        if (!member(s, i, hh, nh) || nh != 2 || i >= s.size() || s[i++] != ':' ||
            !member(s, i, mm, nm) || nm != 2)
            return Form::None;
        zone_possible = hh <= 23 && mm <= 59;
        // Seconds east of UTC: "-05:30" gives -19800.
        zone_east = (hh * 3600 + mm * 60) * (west ? -1 : 1);
    }
    skip_blanks(s, i);
    if (i != s.size()) return Form::None;
    whole_ticks = c.whole_ticks;
    // Range checks come only after the whole text parsed as this form, so a text of another form
    // falls through as None instead of being called impossible.
    for (int k : n)
        if (k > MAX_MEMBER_DIGITS) return Form::Impossible;
    // Years outside 1..9999 cannot give a tick in range, and would overflow
    // the tick count below.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || c.hour > 23 || c.minute > 59 || c.second > 59)
        return Form::Impossible;
    // The clock time as written, not yet moved by any zone; 1601-01-01 00:00 gives day 0 and tick
    // 0.
    const int64_t days = days_from_civil(year, month, day) + DAYS_1601_TO_1970;
    local_ticks = ((days * 24 + c.hour) * 60 + c.minute) * 60 * TICKS_PER_SECOND +
                  c.second * TICKS_PER_SECOND + c.fraction;
    return Form::Possible;
}

// HH:MM[:SS[.f]], all of `s`: the ticks since midnight.
Form time_of_day(std::string_view s, int64_t& ticks, bool& whole_ticks) {
    size_t i = 0;
    Clock c;
    int nh, nm, ns = 2;
    // The hour takes one or two digits, and minutes and seconds exactly two, with ':' as the only
    // separator: "9:05" reads, "9:5" and "9.05" do not.
    if (!member(s, i, c.hour, nh) || nh > 2 || i >= s.size() || s[i++] != ':' ||
        !member(s, i, c.minute, nm) || nm != 2)
        return Form::None;
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (!member(s, i, c.second, ns) || ns != 2) return Form::None;
        fraction(s, i, c);
    }
    if (i != s.size()) return Form::None;
    whole_ticks = c.whole_ticks;
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return Form::Impossible;
    ticks = ((c.hour * 60 + c.minute) * 60 + c.second) * TICKS_PER_SECOND + c.fraction;
    return Form::Possible;
}

int64_t first_event_ticks(std::string_view text, const TimeBasis& basis) {
    // An empty first_event function counts as a capture without events.
    const std::optional<uint64_t> first = basis.first_event ? basis.first_event() : std::nullopt;
    if (!first)
        refuse("the capture has no events to count a time from (" + quoted(text) + ")");
    // Anything past LAST_TICK is refused here, which also keeps the cast below from wrapping a
    // value above INT64_MAX.
    if (*first > static_cast<uint64_t>(LAST_TICK))
        refuse(quoted(text) + " is outside the years 1601 to 9999");
    return static_cast<int64_t>(*first);
}

uint64_t in_range(int64_t filetime, std::string_view text) {
    if (filetime < 0 || filetime > LAST_TICK)
        refuse(quoted(text) + " is outside the years 1601 to 9999");
    return static_cast<uint64_t>(filetime);
}

}  // namespace

int64_t read_integer(std::string_view text) {
    const std::string_view t = trimmed(text);
    // Hexadecimal takes no sign and must fit INT64_MAX, so "0xffffffffffffffff" is refused and not
    // read as -1.
    if (has_hex_prefix(t, 0)) {
        uint64_t v;
        bool too_large;
        if (!hex_value(t.substr(2), v, too_large)) refuse(quoted(text) + " is not a whole number");
        if (too_large || v > INT64_MAX)
            refuse(quoted(text) + " is outside the signed 64-bit range");
        return static_cast<int64_t>(v);
    }
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == t.size()) refuse(quoted(text) + " is not a whole number");
    // Only digits may follow the sign, so inner blanks, a point or an exponent are refused; a lone
    // sign is caught just above.
    for (size_t k = i; k < t.size(); ++k)
        if (!is_digit(t[k])) refuse(quoted(text) + " is not a whole number");
    int64_t v = 0;
    // std::from_chars does not accept a leading '+', so the start steps past it; it reads '-'
    // itself, which lets "-9223372036854775808" fit.
    const auto r = std::from_chars(t.data() + (t[0] == '+'), t.data() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range)
        refuse(quoted(text) + " is outside the signed 64-bit range");
    return v;
}

int64_t read_duration(std::string_view text) {
    std::string_view t = trimmed(text);
    // A leading '+' is skipped, so "+30s" reads as 300000000 ticks.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int64_t ticks = 0;
    std::string_view unit;
    switch (duration_ticks(t, ticks, unit)) {
        case Duration::Ok: return ticks;
        // refuse never returns, so none of these cases falls through.
        case Duration::UnknownUnit: refuse(unknown_unit(unit, text));
        case Duration::NotWhole: refuse(not_whole_steps(text));
        case Duration::TooLarge: refuse(quoted(text) + " is too long a duration");
        case Duration::NotNumber: break;
    }
    refuse(quoted(text) +
           " is not a duration: expected a number of seconds or a number with a unit (" +
           UNIT_LIST + "), e.g. 1.5ms");
}

uint64_t read_time(std::string_view text, const TimeBasis& basis) {
    const std::string_view t = trimmed(text);
    const int64_t zone = int64_t{basis.tz_offset_seconds} * TICKS_PER_SECOND;
    // A leading '+' makes the rest a duration after the first event: "+2min" adds 1200000000 ticks
    // to it.
    if (!t.empty() && t.front() == '+') {
        std::string_view rest = t.substr(1);
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        int64_t ticks = 0;
        std::string_view unit;
        switch (duration_ticks(rest, ticks, unit)) {
            case Duration::Ok: {
                int64_t at;
                // An overflowing sum becomes INT64_MAX, which in_range then refuses.
                if (__builtin_add_overflow(first_event_ticks(text, basis), ticks, &at))
                    at = INT64_MAX;
                return in_range(at, text);
            }
            case Duration::UnknownUnit: refuse(unknown_unit(unit, text));
            case Duration::NotWhole: refuse(not_whole_steps(text));
            case Duration::TooLarge: refuse(quoted(text) + " is outside the years 1601 to 9999");
            case Duration::NotNumber: break;
        }
        refuse(quoted(text) + " is not a time: expected " + TIME_FORMS);
    }
    int64_t local = 0, year = 0;
    std::optional<int64_t> zone_east;
    bool whole = true, zone_possible = true;
    switch (full_time(t, local, zone_east, year, whole, zone_possible)) {
        case Form::Possible:
            if (!whole) refuse(not_whole_steps(text));
            if (!zone_possible) refuse(quoted(text) + " has no possible zone offset");
            // Years 1 to 1600 pass full_time's checks but lie before tick 0, so they are refused
            // here with their own message.
            if (year < 1601)
                refuse(quoted(text) + " is before 1601, the first time a capture can hold");
            // A written zone takes the place of the basis offset; either way the offset east is
            // subtracted to reach UTC, so "2024-01-02 10:00+02:00" is 08:00 UTC.
            return in_range(local - (zone_east ? *zone_east * TICKS_PER_SECOND : zone), text);
        case Form::Impossible: refuse(quoted(text) + " is not a possible date and time");
        case Form::None: break;
    }
    switch (time_of_day(t, local, whole)) {
        case Form::Possible: {
            if (!whole) refuse(not_whole_steps(text));
            // The time of day is placed on the local day of the first event: that event is moved
            // by the basis offset, floored to a whole day, then the local time is added and the
            // offset taken back off.
            const int64_t first_local = first_event_ticks(text, basis) + zone;
            int64_t day = first_local / TICKS_PER_DAY;
            // Division truncates toward zero, so a negative local time, possible just after tick 0
            // with a west offset, steps back one more day to floor it.
            if (first_local % TICKS_PER_DAY < 0) --day;
            return in_range(day * TICKS_PER_DAY + local - zone, text);
        }
        case Form::Impossible: refuse(quoted(text) + " is not a possible time of day");
        case Form::None: break;
    }
    refuse(quoted(text) + " is not a time: expected " + TIME_FORMS);
}

bool read_bool(std::string_view text) {
    const std::string_view t = trimmed(text);
    // Words fold ASCII case, but the digits must be exactly "1" or "0", so "01" is refused.
    if (same_folded(t, "true") || t == "1") return true;
    if (same_folded(t, "false") || t == "0") return false;
    refuse(quoted(text) + " is not true or false (or 1 or 0)");
}

int64_t read_event_class(std::string_view text) {
    // Names compare with "_" as a blank and runs of blanks as one.
    std::string name;
    for (char c : trimmed(text)) {
        // " File__System " becomes "file system": '_' and blanks turn into single spaces, leading
        // ones are dropped, and the trailing one is removed below.
        const char b = c == '_' || is_blank(c) ? ' ' : lower(c);
        if (b != ' ' || (!name.empty() && name.back() != ' ')) name += b;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    static const char* const classes[] = {"unknown",   "process",   "registry",
                                          "file system", "profiling", "network"};
    // A name's index in the table is its code, so "Registry" gives 2.
    for (int64_t code = 0; code < 6; ++code)
        if (name == classes[code]) return code;
    try {
        const int64_t v = read_integer(text);
        // Otherwise any numeric code from 0 to INT_MAX is taken; read_integer's refusals are
        // caught so that the message below lists the classes.
        if (v >= 0 && v <= INT_MAX) return v;
    } catch (const std::invalid_argument&) {
    }
    refuse(quoted(text) +
           " is not an event class (classes: Unknown, Process, Registry, File System, "
           "Profiling, Network)");
}

int64_t read_logon_id(std::string_view text) {
    const std::string_view t = trimmed(text);
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
        try {
            // Without a colon the id is a plain integer, decimal or 0x hexadecimal.
            return read_integer(text);
        } catch (const std::invalid_argument&) {
        }
    } else {
        uint64_t half[2];
        bool ok = true;
        for (int k = 0; k < 2; ++k) {
            // Each half is trimmed and may carry its own 0x; at most eight hexadecimal digits each
            // keeps it within 32 bits, so "0:3e7" gives 999.
            std::string_view part = trimmed(k == 0 ? t.substr(0, colon) : t.substr(colon + 1));
            if (has_hex_prefix(part, 0)) part.remove_prefix(2);
            bool too_large;
            ok = ok && part.size() <= 8 && hex_value(part, half[k], too_large);
        }
        if (ok) return static_cast<int64_t>(half[0] << 32 | half[1]);
    }
    refuse(quoted(text) + " is not a logon id: expected HIGH:LOW in hexadecimal, e.g. "
                          "00000000:000003e7");
}

int64_t read_value(FilterValue kind, std::string_view text, const TimeBasis& basis) {
    switch (kind) {
        case FilterValue::Integer: return read_integer(text);
        case FilterValue::EventClass: return read_event_class(text);
        case FilterValue::Duration: return read_duration(text);
        // read_time returns at most LAST_TICK, so the cast keeps its value.
        case FilterValue::Timestamp: return static_cast<int64_t>(read_time(text, basis));
        case FilterValue::AuthenticationId: return read_logon_id(text);
        case FilterValue::Bool: return read_bool(text) ? 1 : 0;
        case FilterValue::Text:
        case FilterValue::None: break;
    }
    // Text and None kinds have no numeric reading and are refused.
    refuse("a text is not read as a number");
}

std::string number_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The shortest fixed form has at most 17 significant digits, after up
    // to 309 digits before the point or 323 zeros after it.
    char buf[512];
    // std::to_chars with a format and no precision gives the shortest fixed form that reads back
    // as the same double: 0.1 gives "0.1", and 1e21 gives "1000000000000000000000".
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace pml_filter
