#include "details/pml_detail_registry.h"

#include <algorithm>
#include <iterator>

#include "details/pml_detail_common.h"
#include "details/pml_enums.h"
#include "events/pml_operations.h"
#include "capture/pml_utils.h"

namespace {

enum RegType : uint32_t {
    REG_T_NONE = 0,
    REG_T_SZ = 1,
    REG_T_EXPAND_SZ = 2,
    REG_T_BINARY = 3,
    REG_T_DWORD = 4,
    REG_T_MULTI_SZ = 7,
    REG_T_QWORD = 11,
    REG_T_LAST_NAMED = 11,
};

// The detail starts with the info word of the key path; its characters
// follow after a number of bytes that depends on the operation.
constexpr uint8_t KEY_PATH_SKIP[] = {6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0,
                                     0, 2, 0, 2,  0,  0,  0,  6,  6,  6};

int64_t key_path_chars_at(uint16_t operation) {
    return 2 + (operation < std::size(KEY_PATH_SKIP) ? KEY_PATH_SKIP[operation] : 0);
}

// Operations' fixed fields start here; the info word of the key path and
// two unused bytes come first.
constexpr int64_t REG_FIELDS_AT = 4;
// Load/rename key: the second string's info word.
constexpr int64_t REG_SECOND_INFO_AT = 2;

constexpr uint32_t REG_MAXIMUM_ALLOWED = 0x2000000;
// Disposition of an open or create that made the key.
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t KEY_INFO_CLASS_MAX = 9;
constexpr uint32_t KEY_INFO_CLASS_LENGTH_MAX = 7;
constexpr uint32_t VALUE_INFO_FULL = 1;
constexpr uint32_t VALUE_INFO_PARTIAL_WITH_DATA = 2;

// Partial value record: type at 4, data length at 8, data at 12.
constexpr int64_t PARTIAL_DATA_AT = 12;
constexpr uint32_t PARTIAL_SHOW_MAX = 192;
// Full value record: type at 4, data offset at 8, data length at 12, name
// length at 16, name at 20.
constexpr int64_t FULL_HEADER = 20;
constexpr int64_t FULL_READ_CAP_RESERVE = 24;
// Value data read beyond the record (short records have no cap of their
// own) stops here: a hostile length must not make one detail text claim
// gigabytes of memory and seconds of work.
constexpr int64_t MAX_VALUE_BYTES_SHOWN = 1 << 20;
constexpr uint32_t FULL_SHOW_MAX = 128;
constexpr uint32_t FULL_DEFAULT_KEY_SHOW_MAX = 80;
constexpr int32_t ENUM_MULTI_SZ_ENTRY_LIMIT = 48;
constexpr size_t ENUM_MULTI_SZ_NAME_MAX = 80;
constexpr int64_t ENUM_NAME_BUDGET = 200;
constexpr int64_t ENUM_NAME_FIXED_OVERHEAD = 41;
// Largest multi-string entry (in UTF-16 code units) shown when no limit
// applies.
constexpr int32_t REG_MULTI_SZ_NO_LIMIT = 0x7FFFFFFF;

// What every registry handler receives besides the JSON builder.
struct RegDetailCtx {
    ByteReader detail;    // the whole detail area
    ByteReader extra;     // the extra detail; empty without one
    int64_t extra_avail;  // bytes from the extra detail to the end of the capture, or -1
    bool path_is_ascii;
    int32_t path_count;
    int64_t path_at;  // where the key path's characters start
    uint16_t operation;
};

int64_t path_bytes(const RegDetailCtx& ctx) {
    return ctx.path_is_ascii ? ctx.path_count : 2 * int64_t{ctx.path_count};
}

// A reader over the whole detail area standing at `pos` (clamped).
ByteReader detail_at(const RegDetailCtx& ctx, int64_t pos) {
    ByteReader r = ctx.detail;
    r.skip(pos);
    return r;
}

// A reader standing where the data that follows the key path begins; each
// step is clamped.
ByteReader after_key_path(const RegDetailCtx& ctx) {
    ByteReader r = detail_at(ctx, ctx.path_at);
    r.skip(path_bytes(ctx));
    return r;
}

std::string dec(uint64_t v) { return std::to_string(v); }

// The type name when there is one, else "<Unknown: N>".
std::string format_reg_type_str(const char* tn, uint32_t rtype) {
    if (tn) return tn;
    return "<Unknown: " + std::to_string(rtype) + ">";
}

// UTF-16 name whose byte length is stored at `len_at` and whose units
// start at `name_at` of the extra data. False when it does not fit.
bool extra_utf16_name(const RegDetailCtx& ctx, int64_t len_at, int64_t name_at,
                      std::string& out) {
    const int64_t e = ctx.extra.size;
    if (e < name_at) return false;
    const uint32_t n = ctx.extra.u32_at(len_at);
    if (n == 0 || n > e - name_at) return false;
    out = utf16le_to_utf8(ctx.extra.data + name_at, static_cast<int>(n / 2));
    return true;
}

// True when the key path names a ".default" key, in any letter case.
bool key_path_is_default(const RegDetailCtx& ctx) {
    if (ctx.path_count == 0 || !ctx.detail.has_at(ctx.path_at, path_bytes(ctx))) return false;
    const uint8_t* p = ctx.detail.data + ctx.path_at;
    std::string path = ctx.path_is_ascii
                           ? std::string(reinterpret_cast<const char*>(p),
                                         static_cast<size_t>(ctx.path_count))
                           : utf16le_to_utf8(p, ctx.path_count);
    for (char& c : path) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return path.find(".default") != std::string::npos;
}

// Text bytes that the value data is expected to take once shown; part of
// the name budget of enumerated values.
int64_t data_text_estimate(uint32_t rtype, uint32_t data_length) {
    const int64_t len = data_length;
    switch (rtype) {
        case REG_T_BINARY: return 3 * len;
        case REG_T_DWORD: return 10;
        case REG_T_QWORD: return 0;
        case REG_T_MULTI_SZ: return len > 4 ? len / 2 - 2 : 0;
        default: return len > 2 ? len / 2 - 1 : 0;
    }
}

// Entries of a multi-string joined by ", ". An entry over `entry_limit`
// units leaves an empty slot; trailing separators are dropped.
std::string join_multi_sz(const uint8_t* p, int64_t chars, int32_t entry_limit) {
    std::string joined;
    int64_t start = 0;
    for (int64_t i = 0; i <= chars; ++i) {
        if (i < chars && rd_u16(p + 2 * i) != 0) continue;
        const int64_t k = i - start;
        if (k > entry_limit) {
            if (!joined.empty()) joined += ", ";
        } else if (k == 0) {
            if (!joined.empty() && i + 1 < chars) joined += ", ";
        } else {
            if (!joined.empty()) joined += ", ";
            joined += utf16le_to_utf8(p + 2 * start, static_cast<int>(k));
        }
        start = i + 1;
    }
    while (joined.size() > 1 && joined.compare(joined.size() - 2, 2, ", ") == 0) {
        joined.resize(joined.size() - 2);
    }
    return joined;
}

void add_hex_bytes(JsonBuilder& jb, const uint8_t* p, int64_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(static_cast<size_t>(2 * n));
    for (int64_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 0xF]);
    }
    jb.add_str("Data", s);
}

// Appends at most one "Data" member for a value of `reg_type` whose data
// (`length` bytes) starts at the reader's cursor; advances the cursor.
void read_reg_data(ByteReader& dr, JsonBuilder& jb, uint32_t reg_type, uint32_t length,
                   int32_t multi_sz_entry_limit) {
    const int64_t remaining = dr.remaining();
    const uint8_t* at = dr.data ? dr.here() : nullptr;
    switch (reg_type) {
        case REG_T_SZ:
        case REG_T_EXPAND_SZ: {
            if (length > remaining || (at == nullptr && length > 0)) return;
            std::string s = utf16le_to_utf8(at, static_cast<int>(length / 2));
            while (!s.empty() && s.back() == '\0') s.pop_back();
            dr.skip(length);
            jb.add_str("Data", s);
            return;
        }
        case REG_T_BINARY: {
            // Lengths are signed 32-bit here: 2^31 or more shows nothing.
            if (length > static_cast<uint32_t>(INT32_MAX)) return;
            const int64_t n = std::min<int64_t>(length, remaining);
            if (n < 1 || at == nullptr) return;
            add_hex_bytes(jb, at, n);
            dr.skip(n);
            return;
        }
        case REG_T_DWORD:
            if (length >= 4) jb.add_uint("Data", dr.u32());
            return;
        case REG_T_MULTI_SZ: {
            if (length > remaining || (at == nullptr && length > 0)) return;
            jb.add_str("Data", join_multi_sz(at, length / 2, multi_sz_entry_limit));
            dr.skip(length);
            return;
        }
        case REG_T_QWORD:
            // The value itself is not shown.
            if (length >= 8) jb.add_str("Data", "");
            return;
        default:
            if (reg_type > REG_T_LAST_NAMED) jb.add_str("Data", "");
            return;
    }
}

// Load/rename key: the second counted string (info word at 2) follows the
// key path's characters.
void add_second_string(const RegDetailCtx& ctx, JsonBuilder& jb, const char* key) {
    if (!ctx.detail.has_at(REG_SECOND_INFO_AT, 2)) return;
    const uint16_t info = ctx.detail.u16_at(REG_SECOND_INFO_AT);
    const int32_t count = info_count(info);
    if (count == 0) return;
    const ByteReader r = after_key_path(ctx);
    if (!r.has(info_byte_length(info))) return;
    const uint8_t* p = r.here();
    if (info_is_ascii(info)) {
        // Single-byte names are kept byte for byte, zero bytes included.
        jb.add_str(key, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(count)));
    } else {
        jb.add_str(key, utf16le_to_utf8(p, count));
    }
}

void handle_reg_open_create(const RegDetailCtx& ctx, JsonBuilder& jb) {
    ByteReader fields = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t desired_access = fields.u32();
    jb.add_made("Desired Access", [&] { return get_reg_access_mask_string(desired_access); });
    ByteReader ex = ctx.extra;
    uint32_t disposition;
    if (ex.size >= 8) {
        const uint32_t granted = ex.u32();
        disposition = ex.u32();
        // The granted rights are worth showing only when the caller asked for
        // whatever it may have.
        if (desired_access == REG_MAXIMUM_ALLOWED && granted != desired_access) {
            jb.add_made("Granted Access", [&] { return get_reg_access_mask_string(granted); });
        }
    } else if (ex.size >= 4) {
        disposition = ex.u32();
    } else {
        return;
    }
    if (const char* name = reg_disposition_name(disposition)) jb.add_str("Disposition", name);
}

void handle_reg_query_key(const RegDetailCtx& ctx, JsonBuilder& jb) {
    ByteReader fields = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t length = fields.u32();
    const uint32_t cls = fields.u32();
    if (cls > KEY_INFO_CLASS_MAX) return;
    const char* cls_name = reg_key_info_class_name(cls);
    jb.add_str("Query", cls_name ? cls_name : "");
    const ByteReader& x = ctx.extra;
    const int64_t e = x.size;
    if (e <= 0) {
        if (cls <= KEY_INFO_CLASS_LENGTH_MAX) jb.add_str("Length", dec(length));
        return;
    }
    std::string name;
    switch (cls) {
        case 0:
            if (extra_utf16_name(ctx, 12, 16, name)) jb.add_str("Name", name);
            break;
        case 1:
            if (extra_utf16_name(ctx, 20, 24, name)) jb.add_str("Name", name);
            break;
        case 2:
            if (e >= 28) {
                jb.add_uint("SubKeys", x.u32_at(20));
                jb.add_uint("Values", e >= 36 ? x.u32_at(32) : 0);
            }
            break;
        case 4:
            if (e >= 20) {
                jb.add_uint("SubKeys", x.u32_at(12));
                jb.add_uint("Values", e >= 24 ? x.u32_at(20) : 0);
            }
            break;
        case 5: jb.add_hex("UserFlags", x.u32_at(0)); break;
        case 7: jb.add_hex("HandleTags", x.u32_at(0)); break;
        default: break;
    }
}

void handle_reg_enum_key(const RegDetailCtx& ctx, JsonBuilder& jb) {
    ByteReader fields = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t length = fields.u32();
    const uint32_t index = fields.u32();
    const uint32_t cls = fields.u32();
    jb.add_str("Index", dec(index));
    if (ctx.extra.size <= 0) {
        jb.add_str("Length", dec(length));
        return;
    }
    std::string name;
    switch (cls) {
        case 0:
            if (extra_utf16_name(ctx, 12, 16, name)) jb.add_str("Name", name);
            break;
        case 1:
            if (extra_utf16_name(ctx, 20, 24, name)) jb.add_str("Name", name);
            break;
        case 3:
            if (extra_utf16_name(ctx, 0, 4, name)) jb.add_str("Name", name);
            break;
        default: jb.add_str("Length", dec(length)); break;
    }
}

// A value record without its name (basic or partial information): the
// type and, when `with_data`, the data length and the data unless it is
// too long to show.
void add_partial_value(const RegDetailCtx& ctx, JsonBuilder& jb, uint32_t rtype,
                       bool with_data) {
    jb.add_str("Type", format_reg_type_str(reg_type_name(rtype), rtype));
    if (!with_data) return;
    const uint32_t dl = ctx.extra.u32_at(8);
    jb.add_str("Length", dec(dl));
    const int64_t avail_after = ctx.extra.size - PARTIAL_DATA_AT;
    const bool is_truncated = dl > avail_after;
    const bool exact_fit = dl == avail_after;
    const bool show =
        is_truncated || exact_fit || rtype == REG_T_MULTI_SZ || dl <= PARTIAL_SHOW_MAX;
    if (!show) {
        jb.add_str("Data", "");
    } else if (dl != 0) {
        ByteReader data = ctx.extra;
        data.skip(PARTIAL_DATA_AT);
        read_reg_data(data, jb, rtype, dl, REG_MULTI_SZ_NO_LIMIT);
    }
}

// Whether a full value record's data is shown, and the text it is expected
// to take (which an enumerated value's name budget counts).
struct DataShown {
    bool show = false;
    int64_t text_estimate = 0;
};

DataShown full_record_data_shown(const RegDetailCtx& ctx, uint32_t rtype, uint32_t data_offset,
                                 uint32_t data_length, bool is_enum) {
    DataShown r;
    const int64_t e = ctx.extra.size;
    if (data_length == 0 || data_offset >= e) return r;
    // 64-bit sums: a huge length can neither wrap onto the end of the
    // record nor onto the pad bytes.
    const int64_t data_end = int64_t{data_offset} + data_length;
    const bool exact_fit = data_end == e;
    // Two 0xFF bytes right after the data mark a padded, unfinished text.
    const bool pad = e - data_end == 2 && ctx.extra.data[e - 2] == 0xFF &&
                     ctx.extra.data[e - 1] == 0xFF;
    if (!is_enum) {
        if (data_length <= FULL_SHOW_MAX && !exact_fit && rtype == REG_T_EXPAND_SZ) {
            r.show = !pad;
        } else {
            r.show = data_length <= FULL_SHOW_MAX || exact_fit;
        }
        return r;
    }
    if (rtype == REG_T_MULTI_SZ) {
        r.show = true;
    } else if (rtype == REG_T_EXPAND_SZ) {
        const uint32_t threshold = (key_path_is_default(ctx) || exact_fit)
                                       ? FULL_DEFAULT_KEY_SHOW_MAX
                                       : FULL_SHOW_MAX;
        r.show = data_length <= threshold && !(pad && !exact_fit);
    } else {
        r.show = data_length <= FULL_SHOW_MAX || exact_fit;
    }
    if (r.show) r.text_estimate = data_text_estimate(rtype, data_length);
    return r;
}

// An enumerated value's name; empty when too long: a multi-string value's
// name has a limit of its own, any other shares a fixed text budget with
// the other members.
std::string enum_value_name(const RegDetailCtx& ctx, uint32_t rtype, const std::string& type_text,
                            uint32_t index, uint32_t data_length, int64_t data_estimate) {
    const uint32_t name_bytes = ctx.extra.u32_at(16);
    std::string name;
    if (name_bytes != 0 && name_bytes <= ctx.extra.size - FULL_HEADER) {
        name = utf16le_to_utf8(ctx.extra.data + FULL_HEADER, static_cast<int>(name_bytes / 2));
    }
    if (rtype == REG_T_MULTI_SZ) {
        if (name.size() > ENUM_MULTI_SZ_NAME_MAX) name.clear();
        return name;
    }
    const int64_t overhead = static_cast<int64_t>(type_text.size()) +
                             static_cast<int64_t>(dec(index).size()) +
                             static_cast<int64_t>(dec(data_length).size()) +
                             ENUM_NAME_FIXED_OVERHEAD + data_estimate;
    if (ENUM_NAME_BUDGET - overhead < static_cast<int64_t>(name.size())) name.clear();
    return name;
}

// A full value record's data: capped at E - 24 bytes (no cap for shorter
// records), it may run past the extra data up to the end of the capture,
// never beyond. `data_offset` lies inside the extra data.
void add_full_record_data(const RegDetailCtx& ctx, JsonBuilder& jb, uint32_t rtype,
                          uint32_t data_offset, uint32_t data_length,
                          int32_t multi_sz_entry_limit) {
    const int64_t e = ctx.extra.size;
    int64_t to_show = data_length;
    const int64_t read_cap = e - FULL_READ_CAP_RESERVE;
    if (read_cap >= 0) to_show = std::min(to_show, read_cap);
    if (to_show > INT32_MAX) return;  // not a plausible size: nothing is shown
    to_show = std::min(to_show, MAX_VALUE_BYTES_SHOWN);
    const int64_t avail = ctx.extra_avail > 0 ? ctx.extra_avail - data_offset : e - data_offset;
    const int64_t n = std::min(to_show, avail);
    if (n < 1) return;
    ByteReader data(ctx.extra.data + data_offset, n);
    read_reg_data(data, jb, rtype, static_cast<uint32_t>(n), multi_sz_entry_limit);
}

void handle_reg_query_enum_value(const RegDetailCtx& ctx, JsonBuilder& jb) {
    const bool is_enum = ctx.operation == reg_op::ENUM_VALUE;
    ByteReader fields = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t length = fields.u32();
    const uint32_t index = is_enum ? fields.u32() : 0;
    const uint32_t info_class = fields.u32();

    if (is_enum) jb.add_str("Index", dec(index));
    const int64_t e = ctx.extra.size;
    if (e <= 0) {
        jb.add_str("Length", dec(length));
        return;
    }
    if (e < PARTIAL_DATA_AT) return;
    const uint32_t rtype = ctx.extra.u32_at(4);
    if (info_class != VALUE_INFO_FULL) {
        add_partial_value(ctx, jb, rtype, info_class == VALUE_INFO_PARTIAL_WITH_DATA || !is_enum);
        return;
    }

    if (e < FULL_HEADER) return;
    const uint32_t data_offset = ctx.extra.u32_at(8);
    const uint32_t data_length = ctx.extra.u32_at(12);
    const DataShown shown = full_record_data_shown(ctx, rtype, data_offset, data_length, is_enum);
    const std::string type_s = format_reg_type_str(reg_type_name(rtype), rtype);
    if (is_enum) {
        jb.add_str("Name", enum_value_name(ctx, rtype, type_s, index, data_length,
                                           shown.text_estimate));
    }
    jb.add_str("Type", type_s);
    jb.add_str("Length", dec(data_length));
    if (!shown.show) {
        jb.add_str("Data", "");
        return;
    }
    add_full_record_data(ctx, jb, rtype, data_offset, data_length,
                         is_enum ? ENUM_MULTI_SZ_ENTRY_LIMIT : REG_MULTI_SZ_NO_LIMIT);
}

void handle_reg_set_value(const RegDetailCtx& ctx, JsonBuilder& jb) {
    ByteReader fields = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t reg_type_val = fields.u32();
    const uint32_t length = fields.u32();
    const uint16_t data_length = fields.u16();
    const char* tn = reg_type_name(reg_type_val);
    jb.add_str("Type", format_reg_type_str(tn, reg_type_val));
    jb.add_str("Length", dec(length));
    if (tn == nullptr) return;

    const uint32_t n = std::min<uint32_t>(data_length, length);
    bool data_emitted = false;
    if (ctx.extra.size >= 1) {
        if (n != 0) {
            ByteReader ex = ctx.extra;
            read_reg_data(ex, jb, reg_type_val, n, REG_MULTI_SZ_NO_LIMIT);
            data_emitted = true;
        }
    } else {
        // Without extra data the value follows the key path.
        ByteReader at = after_key_path(ctx);
        if (at.has(1) && n != 0) {
            read_reg_data(at, jb, reg_type_val, n, REG_MULTI_SZ_NO_LIMIT);
            data_emitted = true;
        }
    }
    if (!data_emitted && length != 0) jb.add_str("Data", "");
}

void handle_reg_set_info_key(const RegDetailCtx& ctx, JsonBuilder& jb) {
    ByteReader fields = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t info_class = fields.u32();
    fields.skip(4);
    const uint16_t set_info_length = fields.u16();
    jb.add_str("KeySetInformationClass", reg_set_info_class_name(info_class));
    jb.add_uint("Length", set_info_length);
    if (set_info_length == 0) return;

    // The information comes from the extra data, else it follows the key path.
    ByteReader src = ctx.extra.size >= 1 ? ctx.extra : after_key_path(ctx);
    if (!src.has(1)) return;
    switch (info_class) {
        case 0: jb.add_uint("LastWriteTime", src.u64()); break;
        case 1: jb.add_uint("Wow64Flags", src.u32()); break;
        case 5: jb.add_uint("HandleTags", src.u32()); break;
        default: break;
    }
}

}  // namespace

void registry_path(std::string& out, const EventView& e, const ByteReader& detail) {
    counted_string_at(out, detail, 0, key_path_chars_at(e.operation()));
}

StoredText registry_stored_path(const EventView& e, const ByteReader& detail) {
    if (!detail.has_at(0, 2)) return {};
    const uint16_t info = detail.u16_at(0);
    if (info_count(info) == 0) return {};
    return stored_pml_string(detail, key_path_chars_at(e.operation()), info_is_ascii(info),
                             info_count(info));
}

const char* registry_category(const EventView& e) {
    if (e.operation() != reg_op::OPEN_KEY && e.operation() != reg_op::CREATE_KEY) return nullptr;
    const ByteReader x = e.extra().bytes;
    return x.size >= 8 && x.u32_at(4) == REG_CREATED_NEW_KEY ? "Write" : nullptr;
}

namespace {

void handle_reg_load_key(const RegDetailCtx& ctx, JsonBuilder& jb) {
    add_second_string(ctx, jb, "Hive Path");
}
void handle_reg_rename_key(const RegDetailCtx& ctx, JsonBuilder& jb) {
    add_second_string(ctx, jb, "New Name");
}

struct RegOpEntry {
    uint16_t operation;
    void (*handler)(const RegDetailCtx&, JsonBuilder&);
    std::string_view members;  // the names the handler may write (see names_include)
};

constexpr std::string_view VALUE_MEMBERS = "Index|Length|Name|Type|Data";

const RegOpEntry reg_handlers[] = {
    {reg_op::OPEN_KEY, handle_reg_open_create, "Desired Access|Granted Access|Disposition"},
    {reg_op::CREATE_KEY, handle_reg_open_create, "Desired Access|Granted Access|Disposition"},
    {reg_op::QUERY_KEY, handle_reg_query_key,
     "Query|Length|Name|SubKeys|Values|UserFlags|HandleTags"},
    {reg_op::ENUM_KEY, handle_reg_enum_key, "Index|Length|Name"},
    {reg_op::SET_VALUE, handle_reg_set_value, "Type|Length|Data"},
    {reg_op::QUERY_VALUE, handle_reg_query_enum_value, VALUE_MEMBERS},
    {reg_op::ENUM_VALUE, handle_reg_query_enum_value, VALUE_MEMBERS},
    {reg_op::SET_INFO_KEY, handle_reg_set_info_key,
     "KeySetInformationClass|Length|LastWriteTime|Wow64Flags|HandleTags"},
    {reg_op::LOAD_KEY, handle_reg_load_key, "Hive Path"},
    {reg_op::RENAME_KEY, handle_reg_rename_key, "New Name"},
};

const RegOpEntry* reg_handler(uint16_t operation) {
    for (const RegOpEntry& row : reg_handlers)
        if (row.operation == operation) return &row;
    return nullptr;
}

}  // namespace

bool registry_may_show(uint16_t operation, std::string_view member) {
    const RegOpEntry* row = reg_handler(operation);
    return row && names_include(row->members, member);
}

void registry_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail) {
    const RegOpEntry* row = reg_handler(e.operation());
    if (!row) return;
    const EventView::Extra extra = e.extra();
    const uint16_t info = detail.u16_at(0);
    const RegDetailCtx ctx{ByteReader(detail.data, detail.size),
                           extra.bytes,
                           extra.avail,
                           info_is_ascii(info),
                           info_count(info),
                           key_path_chars_at(e.operation()),
                           e.operation()};
    row->handler(ctx, jb);
}
