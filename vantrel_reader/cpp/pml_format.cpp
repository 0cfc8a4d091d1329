/*
 * Turns event header values into display text. Operation names come from lookup tables, with
 * sub-operation and protocol handling. Results show as names or hexadecimal, and classes as names.
 * FILETIME timestamps become dated text shifted by an offset, durations become seconds, and logon
 * ids become two hex halves. Timestamp formatting rebases ticks from 1601 to seconds since 1970,
 * splits them into day and second of day, and gets the date from civil_from_days.
 */
#include "pml_format.h"

#include <cinttypes>
#include <cstdio>

namespace pml_fmt {

void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Era-based conversion: 400-year eras of 146097 days, years from March.
    const int64_t z = days + 719468;
    // The shift makes z count from 0000-03-01, and this floor division keeps doe within 0..146096
    // for negative z. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
    // 1970-01-01.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string format_operation(uint32_t event_class, uint16_t operation, int32_t sub_operation,
                             bool op_has_sub_ops, const std::string* network_protocol,
                             const NameTable& op_lut, const NameTable& sub_op_lut) {
    std::string name;
    bool named = false;
    // A sub-operation name found and non-empty wins. One found but empty falls back to the
    // operation table. One missing, non-zero, on an operation with sub-operations gives
    // "<Unknown>".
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
        // An operation missing from the table, say 42, shows as "<Unknown: 42>".
        name = it != op_lut.end() ? it->second
                                  : "<Unknown: " + std::to_string(operation) + ">";
    }
    // A protocol such as "TCP" prefixes the name with a space between.
    if (network_protocol && !network_protocol->empty()) return *network_protocol + " " + name;
    return name;
}

std::string format_result(uint32_t result_code, const NameTable& err_lut) {
    auto it = err_lut.find(result_code);
    if (it != err_lut.end()) return it->second;
    char buf[16];
    // Unknown codes show in upper-case hexadecimal: 255 gives "0xFF".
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

std::string format_timestamp(uint64_t timestamp, int tz_offset_seconds) {
    // Values at or before 1970 skip date formatting and print as their raw number.
    if (timestamp <= EPOCH_AS_FILETIME) return std::to_string(timestamp);
    const int64_t secs =
        static_cast<int64_t>((timestamp - EPOCH_AS_FILETIME) / TICKS_PER_SECOND) + tz_offset_seconds;
    const long long fraction = static_cast<long long>(timestamp % TICKS_PER_SECOND);
    int64_t days = secs / 86400;
    // A negative offset can make secs negative. Then secs -1 gives days 0 and sod -1, adjusted to
    // days -1 and sod 86399, that is 23:59:59 the day before.
    int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%07lld", static_cast<int>(year),
                  month, day, static_cast<int>(sod / 3600), static_cast<int>(sod % 3600 / 60),
                  static_cast<int>(sod % 60), fraction);
    return buf;
}

std::string format_duration(uint64_t duration, uint32_t result_code, const NameTable& err_lut) {
    auto it = err_lut.find(result_code);
    // A result code whose table name is empty leaves the duration empty.
    if (it != err_lut.end() && it->second.empty()) return std::string();
    char buf[64];
    // 15000000 ticks print as "1.5000000".
    std::snprintf(buf, sizeof buf, "%.7f",
                  static_cast<double>(duration) / static_cast<double>(TICKS_PER_SECOND));
    return buf;
}

std::string format_auth_id(uint64_t authentication_id) {
    char buf[24];
    // 999 prints as "00000000:000003e7".
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(authentication_id >> 32),
                  static_cast<unsigned>(authentication_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
