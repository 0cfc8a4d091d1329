// Display formatting of header values: operation, result, class, times.
#pragma once

#include <cstdint>
#include <string>

#include "pml_consts.h"
#include "pml_event.h"

namespace pml_fmt {

// Proleptic Gregorian date of a day count from 1970-01-01.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

std::string format_operation(uint32_t event_class, uint16_t operation, int32_t sub_operation,
                             bool op_has_sub_ops, const std::string* network_protocol,
                             const NameTable& op_lut, const NameTable& sub_op_lut);
std::string format_result(uint32_t result_code, const NameTable& err_lut);
std::string format_event_class(uint32_t event_class);
// Digits written backwards, ending at `end`; each returns where the text
// now starts. put_digits writes exactly `width` digits of v (v < 10^width).
char* put_digits(char* end, uint64_t v, int width);
char* put_decimal(char* end, uint64_t v);
char* put_signed_decimal(char* end, int64_t v);

// The longest text the write_* functions below produce.
constexpr size_t MAX_WRITTEN = 64;

// FILETIME as "YYYY-MM-DDTHH:MM:SS.fffffff" shifted by the offset; values at
// or before the Unix epoch as their decimal number.
std::string format_timestamp(uint64_t timestamp, int tz_offset_seconds);

// Texts written into `out` (MAX_WRITTEN bytes at least), returning their
// length: rendering many rows formats without allocating.
size_t write_timestamp(char* out, uint64_t timestamp, int tz_offset_seconds);
// A duration's seconds with seven decimals, whatever the result (the caller
// leaves pending ones empty).
size_t write_duration(char* out, uint64_t duration);
// Logon id as "%08x:%08x" of its high and low halves.
size_t write_auth_id(char* out, uint64_t authentication_id);
// "0x" and the value in lower-case hexadecimal without leading zeros.
size_t write_hex(char* out, uint64_t value);

// write_timestamp for many values with one offset: the date part is kept
// from one value to the next, since neighbouring events share their day.
class TimestampWriter {
public:
    explicit TimestampWriter(int tz_offset_seconds) : tz_(tz_offset_seconds) {}
    size_t write(char* out, uint64_t timestamp);

private:
    int tz_;
    int64_t day_ = 0;
    bool have_day_ = false;
    char date_[11] = {};  // "YYYY-MM-DDT"
};

}  // namespace pml_fmt
