// The one reading of filter values: every caller (filter trees, readable
// filters, time options) turns a value's text into what a rule compares
// through these functions. A text that is no value of its kind throws
// std::invalid_argument whose message names the text and says what is
// wrong; nothing is read up to a character it cannot use.
//
//   integers       decimal with an optional sign, or 0x hexadecimal
//   durations      a number (decimal, with an optional fraction and
//                  exponent, or 0x) and an optional unit: ns, us, µs, ms,
//                  s, min; seconds without one. Whole 100 ns steps.
//   times          date and time: year, month and day, then the hour,
//                  minute, optional second and fraction, each pair of
//                  numbers parted by one separator character or blanks,
//                  date and time by blanks, "T" or one separator
//                  character; then optionally "Z" or +-HH:MM. Read in the
//                  caller's zone unless a zone is written.
//                  HH:MM[:SS[.f]] alone: on the first event's day.
//                  +N[unit]: that long after the first event.
//   booleans       true, false, 1, 0 (any letter case)
//   event classes  a class name (letter case, blanks and "_" aside) or a
//                  number
//   logon ids      HIGH:LOW in hexadecimal, or an integer
// Blanks around a value are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filter/pml_fields.h"

namespace pml_filter {

// What times are read against.
struct TimeBasis {
    int tz_offset_seconds = 0;  // the caller's zone, seconds east of UTC
    // The first event's time as a FILETIME; asked for only by the forms
    // that count from it, nothing when the capture has no first event.
    std::function<std::optional<uint64_t>()> first_event;
};

// The forms a time may take, as the error for a text that is none says.
extern const char* const TIME_FORMS;

int64_t read_integer(std::string_view text);
// 100-nanosecond ticks, never negative.
int64_t read_duration(std::string_view text);
// A FILETIME (ticks since 1601-01-01 UTC) within the years 1601 to 9999.
uint64_t read_time(std::string_view text, const TimeBasis& basis);
bool read_bool(std::string_view text);
// An event class code, 0 to INT_MAX.
int64_t read_event_class(std::string_view text);
int64_t read_logon_id(std::string_view text);

// The number a rule of a field of value kind `kind` (not Text or None)
// compares: booleans as 1 or 0, times as FILETIMEs.
int64_t read_value(FilterValue kind, std::string_view text, const TimeBasis& basis);

// A number as the shortest decimal text that reads back to it, without
// an exponent ("0.0000003", "2", "-0.5"); "nan", "inf" or "-inf" for
// those.
std::string number_text(double v);

}  // namespace pml_filter
