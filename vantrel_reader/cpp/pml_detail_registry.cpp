#include "pml_detail_registry.h"

#include <algorithm>

#include "pml_enums.h"

namespace {

enum RegOp : uint16_t {
    REG_OP_OPEN_KEY = 0,
    REG_OP_CREATE_KEY = 1,
    REG_OP_QUERY_KEY = 3,
    REG_OP_SET_VALUE = 4,
    REG_OP_QUERY_VALUE = 5,
    REG_OP_ENUM_VALUE = 6,
    REG_OP_ENUM_KEY = 7,
    REG_OP_SET_INFO_KEY = 8,
    REG_OP_LOAD_KEY = 12,
    REG_OP_RENAME_KEY = 14,
};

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

// Operations' fixed fields start here; the info word of the key path and
// two unused bytes come first.
constexpr int64_t REG_FIELDS_AT = 4;
// Key path characters of value queries/enumerations, set-value and
// set-info-key requests.
constexpr int32_t REG_QUERY_VALUE_PATH_AT = 12;
constexpr int32_t REG_ENUM_VALUE_PATH_AT = 16;
constexpr int32_t REG_SET_PATH_AT = 16;
// Load/rename key: second string's info word at 2, key path characters at 4.
constexpr int32_t REG_SECOND_INFO_AT = 2;
constexpr int32_t REG_SECOND_PATH_AT = 4;

constexpr uint32_t REG_MAXIMUM_ALLOWED = 0x2000000;
constexpr uint32_t KEY_INFO_CLASS_MAX = 9;
constexpr uint32_t KEY_INFO_CLASS_LENGTH_MAX = 7;
constexpr uint32_t VALUE_INFO_FULL = 1;
constexpr uint32_t VALUE_INFO_PARTIAL_WITH_DATA = 2;

// Partial value record: type at 4, data length at 8, data at 12.
constexpr int32_t PARTIAL_DATA_AT = 12;
constexpr uint32_t PARTIAL_SHOW_MAX = 192;
// Full value record: type at 4, data offset at 8, data length at 12, name
// length at 16, name at 20.
constexpr int32_t FULL_HEADER = 20;
constexpr int32_t FULL_READ_CAP_RESERVE = 24;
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

int32_t path_bytes(const RegDetailCtx& ctx) {
    return ctx.path_is_ascii ? ctx.path_count : 2 * ctx.path_count;
}

// A reader over the whole detail area standing at `pos` (clamped).
DetailReader detail_at(const RegDetailCtx& ctx, int64_t pos) {
    DetailReader r(ctx.dr.data, ctx.dr.size);
    r.skip(pos);
    return r;
}

// A reader standing where the data that follows the key path begins, when
// the key path's characters start at `path_at`; each step is clamped.
DetailReader after_key_path(const RegDetailCtx& ctx, int32_t path_at) {
    DetailReader r = detail_at(ctx, path_at);
    r.skip(path_bytes(ctx));
    return r;
}

DetailReader extra_reader(const RegDetailCtx& ctx) {
    return DetailReader(ctx.extra_data, ctx.extra_size);
}

// u32 at an offset of the extra data; 0 when it does not lie inside.
uint32_t ex_u32(const RegDetailCtx& ctx, int32_t off) {
    return range_ok(off, 4, ctx.extra_size) ? rd_u32(ctx.extra_data + off) : 0;
}

std::string dec(uint64_t v) { return std::to_string(v); }

// UTF-16 name whose byte length is stored at `len_at` and whose units
// start at `name_at` of the extra data. False when it does not fit.
bool extra_utf16_name(const RegDetailCtx& ctx, int32_t len_at, int32_t name_at,
                      std::string& out) {
    const int32_t e = ctx.extra_size;
    if (e < name_at) return false;
    const uint32_t n = ex_u32(ctx, len_at);
    if (n == 0 || n > static_cast<uint32_t>(e - name_at)) return false;
    out = utf16le_to_utf8(ctx.extra_data + name_at, static_cast<int>(n / 2));
    return true;
}

// True when the key path (characters at `path_at`) names a ".default" key,
// in any letter case.
bool key_path_is_default(const RegDetailCtx& ctx, int32_t path_at) {
    if (ctx.path_count == 0 || !range_ok(path_at, path_bytes(ctx), ctx.dr.size)) return false;
    const uint8_t* p = ctx.dr.data + path_at;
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

// Load/rename key: the second counted string (info word at 2) follows the
// key path's characters.
void add_second_string(RegDetailCtx& ctx, JsonBuilder& jb, const char* key) {
    if (ctx.dr.size < REG_SECOND_PATH_AT) return;
    const uint16_t info = rd_u16(ctx.dr.data + REG_SECOND_INFO_AT);
    const int32_t count = info_count(info);
    if (count == 0) return;
    DetailReader r = after_key_path(ctx, REG_SECOND_PATH_AT);
    if (!r.has(info_byte_length(info))) return;
    const uint8_t* p = r.data + r.pos;
    if (info_is_ascii(info)) {
        // Single-byte names are kept byte for byte, zero bytes included.
        jb.add_str(key, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(count)));
    } else {
        jb.add_str(key, utf16le_to_utf8(p, count));
    }
}

void handle_reg_query_key(RegDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader dr2 = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t length = dr2.u32();
    const uint32_t cls = dr2.u32();
    if (cls > KEY_INFO_CLASS_MAX) return;
    const char* cls_name = reg_key_info_class_name(cls);
    jb.add_str("Query", cls_name ? cls_name : "");
    const int32_t e = ctx.extra_size;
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
                jb.add_uint("SubKeys", ex_u32(ctx, 20));
                jb.add_uint("Values", e >= 36 ? ex_u32(ctx, 32) : 0);
            }
            break;
        case 4:
            if (e >= 20) {
                jb.add_uint("SubKeys", ex_u32(ctx, 12));
                jb.add_uint("Values", e >= 24 ? ex_u32(ctx, 20) : 0);
            }
            break;
        case 5: jb.add_hex("UserFlags", ex_u32(ctx, 0)); break;
        case 7: jb.add_hex("HandleTags", ex_u32(ctx, 0)); break;
        default: break;
    }
}

void handle_reg_enum_key(RegDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader dr2 = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t length = dr2.u32();
    const uint32_t index = dr2.u32();
    const uint32_t cls = dr2.u32();
    jb.add_str("Index", dec(index));
    if (ctx.extra_size <= 0) {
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

}  // namespace

std::string format_reg_type_str(const char* tn, uint32_t rtype) {
    if (tn) return tn;
    return "<Unknown: " + std::to_string(rtype) + ">";
}

void read_reg_data(DetailReader& dr, JsonBuilder& jb, uint32_t reg_type, uint32_t length,
                   int32_t multi_sz_entry_limit) {
    const int64_t remaining = int64_t{dr.size} - dr.pos;
    const uint8_t* at = dr.data ? dr.data + dr.pos : nullptr;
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

void handle_reg_open_create(RegDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader dr2 = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t desired_access = dr2.u32();
    jb.add_str("Desired Access", get_reg_access_mask_string(desired_access));
    DetailReader exdr = extra_reader(ctx);
    uint32_t disposition;
    if (ctx.extra_size >= 8) {
        const uint32_t granted = exdr.u32();
        disposition = exdr.u32();
        // The granted rights are worth showing only when the caller asked for
        // whatever it may have.
        if (desired_access == REG_MAXIMUM_ALLOWED && granted != desired_access) {
            jb.add_str("Granted Access", get_reg_access_mask_string(granted));
        }
    } else if (ctx.extra_size >= 4) {
        disposition = exdr.u32();
    } else {
        return;
    }
    if (const char* name = reg_disposition_name(disposition)) jb.add_str("Disposition", name);
}

void handle_reg_query_enum_key(RegDetailCtx& ctx, JsonBuilder& jb) {
    if (ctx.operation == REG_OP_QUERY_KEY) {
        handle_reg_query_key(ctx, jb);
    } else {
        handle_reg_enum_key(ctx, jb);
    }
}

void handle_reg_query_enum_value(RegDetailCtx& ctx, JsonBuilder& jb) {
    const bool is_enum = ctx.operation == REG_OP_ENUM_VALUE;
    DetailReader dr2 = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t length = dr2.u32();
    const uint32_t index_val = is_enum ? dr2.u32() : 0;
    const uint32_t info_class = dr2.u32();
    const bool is_hku_default =
        key_path_is_default(ctx, is_enum ? REG_ENUM_VALUE_PATH_AT : REG_QUERY_VALUE_PATH_AT);

    if (is_enum) jb.add_str("Index", dec(index_val));
    const int32_t e = ctx.extra_size;
    if (e <= 0) {
        jb.add_str("Length", dec(length));
        return;
    }
    if (e < PARTIAL_DATA_AT) return;
    const uint32_t rtype = ex_u32(ctx, 4);
    const char* tn = reg_type_name(rtype);

    if (info_class != VALUE_INFO_FULL) {
        jb.add_str("Type", format_reg_type_str(tn, rtype));
        if (info_class == VALUE_INFO_PARTIAL_WITH_DATA || !is_enum) {
            const uint32_t dl = ex_u32(ctx, 8);
            jb.add_str("Length", dec(dl));
            const int64_t avail_after = int64_t{e} - PARTIAL_DATA_AT;
            const bool is_truncated = dl > avail_after;
            const bool exact_fit = dl == avail_after;
            const bool show = is_truncated || exact_fit || rtype == REG_T_MULTI_SZ ||
                              dl <= PARTIAL_SHOW_MAX;
            if (!show) {
                jb.add_str("Data", "");
            } else if (dl != 0) {
                DetailReader exdr = extra_reader(ctx);
                exdr.skip(PARTIAL_DATA_AT);
                read_reg_data(exdr, jb, rtype, dl, REG_MULTI_SZ_NO_LIMIT);
            }
        }
        return;
    }

    if (e < FULL_HEADER) return;
    const uint32_t data_offset = ex_u32(ctx, 8);
    const uint32_t data_length = ex_u32(ctx, 12);
    const uint32_t name_len_bytes = ex_u32(ctx, 16);

    bool show_data = false;
    int64_t data_est = 0;
    if (data_length != 0 && data_offset < static_cast<uint32_t>(e)) {
        // 64-bit sums: a huge length can neither wrap onto the end of the
        // record nor onto the pad bytes.
        const int64_t data_end = int64_t{data_offset} + data_length;
        const bool exact_fit = data_end == e;
        // Two 0xFF bytes right after the data mark a padded, unfinished text.
        const bool pad = int64_t{e} - data_end == 2 && ctx.extra_data[e - 2] == 0xFF &&
                         ctx.extra_data[e - 1] == 0xFF;
        const int64_t estimate = data_text_estimate(rtype, data_length);
        if (!is_enum) {
            if (data_length <= FULL_SHOW_MAX && !exact_fit && rtype == REG_T_EXPAND_SZ) {
                show_data = !pad;
            } else {
                show_data = data_length <= FULL_SHOW_MAX || exact_fit;
            }
        } else if (rtype == REG_T_MULTI_SZ) {
            show_data = true;
            data_est = estimate;
        } else if (rtype == REG_T_EXPAND_SZ) {
            const uint32_t threshold =
                (is_hku_default || exact_fit) ? FULL_DEFAULT_KEY_SHOW_MAX : FULL_SHOW_MAX;
            if (data_length <= threshold && !(pad && !exact_fit)) {
                show_data = true;
                data_est = estimate;
            }
        } else {
            show_data = data_length <= FULL_SHOW_MAX || exact_fit;
            if (show_data) data_est = estimate;
        }
    }

    const std::string type_s = format_reg_type_str(tn, rtype);
    if (is_enum) {
        std::string name_str;
        if (name_len_bytes != 0 && name_len_bytes <= static_cast<uint32_t>(e - FULL_HEADER)) {
            name_str = utf16le_to_utf8(ctx.extra_data + FULL_HEADER,
                                       static_cast<int>(name_len_bytes / 2));
        }
        if (rtype == REG_T_MULTI_SZ) {
            if (name_str.size() > ENUM_MULTI_SZ_NAME_MAX) name_str.clear();
        } else {
            // The name shares a fixed text budget with the other members.
            const int64_t overhead = static_cast<int64_t>(type_s.size()) +
                                     static_cast<int64_t>(dec(index_val).size()) +
                                     static_cast<int64_t>(dec(data_length).size()) +
                                     ENUM_NAME_FIXED_OVERHEAD + data_est;
            if (ENUM_NAME_BUDGET - overhead < static_cast<int64_t>(name_str.size())) {
                name_str.clear();
            }
        }
        jb.add_str("Name", name_str);
    }
    jb.add_str("Type", type_s);
    jb.add_str("Length", dec(data_length));

    if (!show_data) {
        jb.add_str("Data", "");
        return;
    }
    // Shown data is capped at E - 24 bytes (no cap for shorter records) and
    // may run past the extra data up to the end of the capture, never beyond.
    int64_t to_show = data_length;
    const int64_t read_cap = int64_t{e} - FULL_READ_CAP_RESERVE;
    if (read_cap >= 0) to_show = std::min(to_show, read_cap);
    if (to_show > INT32_MAX) return;  // not a plausible size: nothing is shown
    to_show = std::min(to_show, MAX_VALUE_BYTES_SHOWN);
    const int64_t avail = ctx.extra_buf_avail > 0 ? int64_t{ctx.extra_buf_avail} - data_offset
                                                  : int64_t{e} - data_offset;
    const int64_t n = std::min(to_show, avail);
    if (n < 1) return;
    DetailReader data_dr(ctx.extra_data + data_offset, static_cast<int32_t>(n));
    read_reg_data(data_dr, jb, rtype, static_cast<uint32_t>(n),
                  is_enum ? ENUM_MULTI_SZ_ENTRY_LIMIT : REG_MULTI_SZ_NO_LIMIT);
}

void handle_reg_set_value(RegDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader dr2 = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t reg_type_val = dr2.u32();
    const uint32_t length = dr2.u32();
    const uint16_t data_length = dr2.u16();
    const char* tn = reg_type_name(reg_type_val);
    jb.add_str("Type", format_reg_type_str(tn, reg_type_val));
    jb.add_str("Length", dec(length));
    if (tn == nullptr) return;

    const uint32_t n = std::min<uint32_t>(data_length, length);
    bool data_emitted = false;
    if (ctx.extra_size >= 1) {
        if (n != 0) {
            DetailReader exdr = extra_reader(ctx);
            read_reg_data(exdr, jb, reg_type_val, n, REG_MULTI_SZ_NO_LIMIT);
            data_emitted = true;
        }
    } else {
        // Without extra data the value follows the key path.
        DetailReader at = after_key_path(ctx, REG_SET_PATH_AT);
        if (at.has(1) && n != 0) {
            read_reg_data(at, jb, reg_type_val, n, REG_MULTI_SZ_NO_LIMIT);
            data_emitted = true;
        }
    }
    if (!data_emitted && length != 0) jb.add_str("Data", "");
}

void handle_reg_set_info_key(RegDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader dr2 = detail_at(ctx, REG_FIELDS_AT);
    const uint32_t info_class = dr2.u32();
    dr2.skip(4);
    const uint16_t set_info_length = dr2.u16();
    jb.add_str("KeySetInformationClass", reg_set_info_class_name(info_class));
    jb.add_uint("Length", set_info_length);
    if (set_info_length == 0) return;

    // The information comes from the extra data, else it follows the key path.
    DetailReader src =
        ctx.extra_size >= 1 ? extra_reader(ctx) : after_key_path(ctx, REG_SET_PATH_AT);
    if (!src.has(1)) return;
    switch (info_class) {
        case 0: jb.add_uint("LastWriteTime", src.u64()); break;
        case 1: jb.add_uint("Wow64Flags", src.u32()); break;
        case 5: jb.add_uint("HandleTags", src.u32()); break;
        default: break;
    }
}

void handle_reg_load_key(RegDetailCtx& ctx, JsonBuilder& jb) {
    add_second_string(ctx, jb, "Hive Path");
}

void handle_reg_rename_key(RegDetailCtx& ctx, JsonBuilder& jb) {
    add_second_string(ctx, jb, "New Name");
}

void extract_registry_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size,
                                         uint16_t operation, const uint8_t* extra_data,
                                         int32_t extra_size, int32_t buf_avail) {
    if (detail_data == nullptr || detail_size < 0) detail_size = 0;
    if (extra_data == nullptr || extra_size <= 0) {
        extra_data = nullptr;
        extra_size = 0;
        buf_avail = -1;
    }
    DetailReader dr(detail_data, detail_size);
    uint16_t info = 0;
    if (detail_size >= 2) dr.read_path_info(info);
    RegDetailCtx ctx{dr, extra_data, extra_size, buf_avail, info_is_ascii(info), info_count(info),
                     operation};
    switch (operation) {
        case REG_OP_OPEN_KEY:
        case REG_OP_CREATE_KEY: handle_reg_open_create(ctx, jb); break;
        case REG_OP_QUERY_KEY:
        case REG_OP_ENUM_KEY: handle_reg_query_enum_key(ctx, jb); break;
        case REG_OP_SET_VALUE: handle_reg_set_value(ctx, jb); break;
        case REG_OP_QUERY_VALUE:
        case REG_OP_ENUM_VALUE: handle_reg_query_enum_value(ctx, jb); break;
        case REG_OP_SET_INFO_KEY: handle_reg_set_info_key(ctx, jb); break;
        case REG_OP_LOAD_KEY: handle_reg_load_key(ctx, jb); break;
        case REG_OP_RENAME_KEY: handle_reg_rename_key(ctx, jb); break;
        default: break;
    }
}
