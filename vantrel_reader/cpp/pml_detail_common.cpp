/*
 * Writes detail objects as flat JSON text and decodes the pieces they are built from. JsonBuilder
 * members append to buf, with _sep placing commas and _esc escaping text. The counted-string
 * readers check each span with range_ok before copying. The time formatters turn raw counters into
 * display text. extract_detail_json checks that the event header and detail area lie inside the
 * capture, then hands the detail bytes to the decoder of the event's class.
 */
#include "pml_detail_common.h"

#include <cinttypes>
#include <cstdio>

#include "pml_consts.h"
#include "pml_detail_filesystem.h"
#include "pml_detail_network.h"
#include "pml_detail_process.h"
#include "pml_detail_registry.h"
#include "pml_format.h"

// count counts members, so every member except the first is preceded by ", ".
void JsonBuilder::_sep() {
    if (count > 0) buf += ", ";
    ++count;
}

void JsonBuilder::_esc(const std::string& s) { _esc(s.data(), s.size()); }

void JsonBuilder::_esc(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\t': buf += "\\t"; break;
            case '\n': buf += "\\n"; break;
            case '\r': buf += "\\r"; break;
            case '"': buf += "\\\""; break;
            case '\\': buf += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char tmp[8];
                    std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
                    buf += tmp;
                } else {
                    buf.push_back(static_cast<char>(c));
                }
        }
    }
}

void JsonBuilder::add_str(const char* key, const std::string& val) {
    _sep();
    buf += '"';
    buf += key;
    buf += "\": \"";
    _esc(val);
    buf += '"';
}

void JsonBuilder::add_uint(const char* key, uint64_t val) {
    _sep();
    buf += '"';
    buf += key;
    buf += "\": ";
    buf += std::to_string(val);
}

// The value is written as a quoted lowercase string without padding, so 31 becomes "0x1f".
void JsonBuilder::add_hex(const char* key, uint64_t val) {
    char tmp[24];
    std::snprintf(tmp, sizeof tmp, "0x%" PRIx64, val);
    _sep();
    buf += '"';
    buf += key;
    buf += "\": \"";
    buf += tmp;
    buf += '"';
}

// Written as the quoted text "True" or "False", not as a JSON boolean.
void JsonBuilder::add_bool_str(const char* key, bool val) {
    _sep();
    buf += '"';
    buf += key;
    buf += "\": \"";
    buf += val ? "True" : "False";
    buf += '"';
}

// Both key and value go through _esc.
void JsonBuilder::add_str_escaped_key(const std::string& key, const std::string& val) {
    _sep();
    buf += '"';
    _esc(key);
    buf += "\": \"";
    _esc(val);
    buf += '"';
}

void JsonBuilder::add_uint_escaped_key(const std::string& key, uint64_t val) {
    _sep();
    buf += '"';
    _esc(key);
    buf += "\": ";
    buf += std::to_string(val);
}

void read_pml_string_into(std::string& out, const uint8_t* data, int32_t offset,
                          int32_t max_bytes, bool is_ascii, int32_t char_count) {
    // Clearing first means every early return leaves out empty.
    out.clear();
    if (char_count <= 0 || data == nullptr) return;
    // The byte count is taken in 64 bits, so doubling a large UTF-16 count cannot overflow before
    // the range check.
    const int64_t bytes = is_ascii ? int64_t{char_count} : 2 * int64_t{char_count};
    if (!range_ok(offset, bytes, max_bytes)) return;
    if (is_ascii) {
        out.assign(reinterpret_cast<const char*>(data + offset), static_cast<size_t>(char_count));
    } else {
        append_utf16le_as_utf8(out, data + offset, char_count);
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
}

std::string read_pml_string(const uint8_t* data, int32_t offset, int32_t max_bytes, bool is_ascii,
                            int32_t char_count) {
    std::string s;
    read_pml_string_into(s, data, offset, max_bytes, is_ascii, char_count);
    return s;
}

// Info 0x8005 means 5 ASCII bytes, and 0x0005 means 10 UTF-16 bytes. A zero count or a span
// running past the area returns false before the cursor moves.
bool read_counted_string(DetailReader& r, uint16_t info, std::string& out) {
    const int32_t bytes = info_byte_length(info);
    if (bytes == 0 || !r.has(bytes)) return false;
    out = read_pml_string(r.data, r.pos, r.size, info_is_ascii(info), info_count(info));
    r.skip(bytes);
    return true;
}

std::string format_filetime_local(uint64_t ft, int32_t tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    // The unsigned difference wraps for FILETIMEs before 1970, and the cast turns it into a
    // negative count.
    const int64_t unix_100ns = static_cast<int64_t>(ft - FT_TO_UNIX_OFFSET_100NS);
    int64_t unix_secs = unix_100ns / 10000000;
    // Rounds toward negative infinity rather than zero, so pre-1970 times land on the earlier
    // second. The fraction of a second is dropped.
    if (unix_100ns % 10000000 < 0) --unix_secs;
    const int64_t local_secs = unix_secs + tz_offset_seconds;
    int64_t days = local_secs / 86400;
    // The same floor rule for days, so sod is always in 0 to 86399.
    if (local_secs % 86400 < 0) --days;
    const int64_t sod = local_secs - days * 86400;
    int64_t year;
    unsigned month, day;
    pml_fmt::civil_from_days(days, year, month, day);
    const int hour = static_cast<int>(sod / 3600);
    // Hour 0 shows as 12 AM and hour 13 as 1 PM. For example, a FILETIME 5 seconds past the Unix
    // epoch with offset 0 gives "1/1/1970 12:00:05 AM".
    int hour12 = hour % 12;
    if (hour12 == 0) hour12 = 12;
    char out[64];
    std::snprintf(out, sizeof out, "%d/%d/%d %d:%02d:%02d %s", static_cast<int>(month),
                  static_cast<int>(day), static_cast<int>(year), hour12,
                  static_cast<int>(sod % 3600 / 60), static_cast<int>(sod % 60),
                  sod < 43200 ? "AM" : "PM");
    return out;
}

std::string format_cpu_ticks(uint64_t ticks) {
    char out[48];
    // Seconds, then seven zero-padded fractional digits: 12345678 ticks becomes "1.2345678", and 5
    // ticks becomes "0.0000005".
    std::snprintf(out, sizeof out, "%" PRIu64 ".%07" PRIu64, ticks / 10000000, ticks % 10000000);
    return out;
}

std::string format_profiling_ticks(uint64_t ticks) { return format_cpu_ticks(ticks) + " seconds"; }

// extra_det_off counts from the event's start, and the area opens with a 16-bit length. A zero
// offset, a zero length or a span outside the buffer all return the default area (null, 0, -1).
ExtraArea locate_extra_area(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint32_t extra_det_off) {
    ExtraArea a;
    if (extra_det_off == 0) return a;
    const int64_t abs_extra = event_offset + extra_det_off;
    if (!range_ok(abs_extra, 2, buf_len)) return a;
    const uint16_t len = rd_u16(buf + abs_extra);
    if (len == 0 || !range_ok(abs_extra + 2, len, buf_len)) return a;
    a.data = buf + abs_extra + 2;
    a.size = len;
    // buf_avail counts bytes to the end of the whole buffer, not of the area, and is capped to fit
    // in 32 bits.
    const int64_t avail = buf_len - abs_extra - 2;
    a.buf_avail = avail > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avail);
    return a;
}

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size,
                                int32_t pvoid_size, int32_t tz_offset_seconds) {
    if (details_size == 0 || buf == nullptr) return "{}";
    if (!range_ok(event_offset, EVT_HEADER_SIZE, buf_len)) return "{}";
    // The detail area follows the header and a stack of stacktrace_depth pointers. With depth 3
    // and 8-byte pointers, it starts 52 + 24 = 76 bytes into the event.
    const int64_t detail_off =
        event_offset + EVT_HEADER_SIZE + int64_t{stacktrace_depth} * pvoid_size;
    if (!range_ok(detail_off, details_size, buf_len)) return "{}";
    // Detail areas are bounded by the 32-bit sizes that decoders take.
    if (details_size > static_cast<uint32_t>(INT32_MAX)) return "{}";
    const uint8_t* detail = buf + detail_off;
    const int32_t dsz = static_cast<int32_t>(details_size);

    switch (event_class) {
        case EC_PROCESS:
            return extract_process_detail_json(detail, dsz, operation, tid, pvoid_size);
        case EC_REGISTRY: {
            // Reading the extra-details offset at +48 stays in bounds because the whole header was
            // checked above. Only the registry and file-system decoders receive an extra area.
            const ExtraArea x = locate_extra_area(
                buf, buf_len, event_offset, rd_u32(buf + event_offset + EVT_EXTRA_DETAILS_OFFSET));
            return extract_registry_detail_json(detail, dsz, operation, x.data, x.size,
                                                x.buf_avail);
        }
        case EC_FILE_SYSTEM: {
            const ExtraArea x = locate_extra_area(
                buf, buf_len, event_offset, rd_u32(buf + event_offset + EVT_EXTRA_DETAILS_OFFSET));
            return extract_filesystem_detail_json(detail, dsz, operation, x.data, x.size,
                                                  pvoid_size, tz_offset_seconds);
        }
        case EC_PROFILING:
            return extract_profiling_detail_json(detail, dsz);
        case EC_NETWORK:
            return extract_network_detail_json(detail, dsz, operation);
        default:
            return "{}";
    }
}
