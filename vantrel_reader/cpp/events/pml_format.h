// Display formatting of header values: operation, result, class, times.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "events/pml_consts.h"
#include "events/pml_event.h"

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
// The eight lower-case hexadecimal digits of `v`, high digit first, as the
// bytes of the result in memory: each nibble spread into a byte of its own,
// turned into its digit by adding '0', plus 'a' - '0' - 10 where the nibble
// is 10 or more; the byte swap puts the high digit first.
inline uint64_t hex_digits8(uint32_t v) {
    uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    return __builtin_bswap64(x + 0x3030303030303030ull + letters * ('a' - '0' - 10));
}

// Logon id as "%08x:%08x" of its high and low halves: 17 bytes.
inline size_t write_auth_id(char* out, uint64_t authentication_id) {
    const uint64_t high = hex_digits8(static_cast<uint32_t>(authentication_id >> 32));
    const uint64_t low = hex_digits8(static_cast<uint32_t>(authentication_id));
    std::memcpy(out, &high, 8);
    out[8] = ':';
    std::memcpy(out + 9, &low, 8);
    return 17;
}

// The longest text write_hex produces: "0x" and 16 digits.
constexpr size_t MAX_HEX_WRITTEN = 18;
// "0x" and the value in lower-case hexadecimal without leading zeros;
// `out` has room for MAX_HEX_WRITTEN bytes, all of which may be written.
inline size_t write_hex(char* out, uint64_t value) {
    // The digits at the start of 32 bytes, so that the 16 bytes copied from
    // the first significant digit stay inside; `out` takes them all.
    char digits[32] = {};
    const uint64_t high = hex_digits8(static_cast<uint32_t>(value >> 32));
    const uint64_t low = hex_digits8(static_cast<uint32_t>(value));
    std::memcpy(digits, &high, 8);
    std::memcpy(digits + 8, &low, 8);
    const size_t count = static_cast<size_t>(64 - __builtin_clzll(value | 1) + 3) / 4;
    out[0] = '0';
    out[1] = 'x';
    std::memcpy(out + 2, digits + 16 - count, 16);
    return 2 + count;
}

// write_timestamp for many values with one offset: the text up to the
// fraction is kept from one value to the next, since neighbouring events
// often share their second.
class TimestampWriter {
public:
    explicit TimestampWriter(int tz_offset_seconds) : tz_(tz_offset_seconds) {}
    size_t write(char* out, uint64_t timestamp);

private:
    int tz_;
    uint64_t second_ = 0;
    bool have_second_ = false;
    char second_text_[20] = {};  // "YYYY-MM-DDTHH:MM:SS."
};

}  // namespace pml_fmt
