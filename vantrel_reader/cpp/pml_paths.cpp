/*
 * Turns the detail bytes of a captured event into its path text and refines its category.
 * detail_area_offset finds the detail area 52 bytes past the event start plus the stack frames.
 * extract_path_into then picks the registry, file-system, process or network reader by event
 * class. Each reader finds a counted string: an info word giving count and encoding, then the
 * characters, at offsets that depend on the operation and the pointer size.
 * resolve_category_detailed starts from the table category and, for registry and file-system
 * events, may replace it from flags in the detail or extra area.
 */
#include "pml_paths.h"

#include <cstdio>

#include "pml_detail_common.h"
#include "pml_utils.h"

namespace {

// Bytes between a registry path's info word and its characters, by operation.
constexpr uint8_t REGISTRY_SKIP[] = {6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0,
                                     0, 2, 0, 2,  0,  0,  0,  6,  6,  6};

// An operation past the table's 21 entries skips nothing, so its characters start right after the
// info word, at offset 2.
int32_t registry_skip_bytes(uint16_t operation) {
    return operation < std::size(REGISTRY_SKIP) ? REGISTRY_SKIP[operation] : 0;
}

// File-system detail: path info word and characters follow five pointers
// and 24 bytes of parameters.
int32_t fs_path_info_offset(int32_t pv) { return 5 * pv + 24; }
// With 8-byte pointers the info word sits at 64 and the characters at 68; with 4-byte pointers at
// 44 and 48. The characters' offset is therefore the bound that covers both reads.
int32_t fs_path_chars_offset(int32_t pv) { return 5 * pv + 28; }

// Process Defined / Create: info word at 46, characters at 52 + byte[44] + byte[45].
constexpr int32_t PC_LEN1 = 44;
// The characters follow two variable runs whose lengths are the single bytes at 44 and 45: with 3
// and 5 there, they start at 52 + 3 + 5 = 60.
constexpr int32_t PC_LEN2 = 45;
constexpr int32_t PC_PATH_INFO = 46;
constexpr int32_t PC_PATH_CHARS = 52;
constexpr uint16_t PROC_OP_DEFINED = 0;
constexpr uint16_t PROC_OP_CREATE = 1;
constexpr uint16_t PROC_OP_LOAD_IMAGE = 5;

constexpr uint16_t FS_OP_CREATE_FILE = 20;
constexpr uint16_t FS_OP_FILE_SYSTEM_CONTROL = 33;
constexpr uint8_t FS_SUB_QUERY_DIRECTORY = 1;
constexpr uint16_t REG_OP_OPEN_KEY = 0;
constexpr uint16_t REG_OP_CREATE_KEY = 1;

// Clears out, reads the info word at info_at and, when its count is nonzero, decodes that many
// characters from chars_at as ASCII or UTF-16 as the word says. An info word outside the area or a
// zero count leaves out empty.
void counted_string_at(std::string& out, const uint8_t* detail, int32_t dsz, int32_t info_at,
                       int32_t chars_at) {
    out.clear();
    if (!range_ok(info_at, 2, dsz)) return;
    const uint16_t info = rd_u16(detail + info_at);
    if (info_count(info) == 0) return;
    read_pml_string_into(out, detail, chars_at, dsz, info_is_ascii(info), info_count(info));
}

void registry_path_into(std::string& out, const uint8_t* detail, int32_t dsz, uint16_t operation) {
    out.clear();
    // A detail shorter than the info word has no path.
    if (dsz < 2) return;
    counted_string_at(out, detail, dsz, 0, 2 + registry_skip_bytes(operation));
}

void filesystem_path_into(std::string& path, const uint8_t* detail, int32_t dsz,
                          uint16_t operation, int32_t pv) {
    path.clear();
    const int32_t chars_at = fs_path_chars_offset(pv);
    // The info word ends four bytes before chars_at, so this one check covers the rd_u16 below.
    if (dsz < chars_at) return;
    const uint16_t info = rd_u16(detail + fs_path_info_offset(pv));
    if (info_count(info) == 0) return;
    read_pml_string_into(path, detail, chars_at, dsz, info_is_ascii(info), info_count(info));
    // Only a directory query (sub-operation byte 1 of FS_DirectoryControl) with a nonempty path
    // goes on to append its search pattern.
    if (operation != FS_DirectoryControl || detail[0] != FS_SUB_QUERY_DIRECTORY || path.empty())
        return;
    // The pattern's own info word follows the path's characters; 64-bit arithmetic keeps a large
    // byte length from wrapping before range_ok checks it.
    const int64_t end = int64_t{chars_at} + info_byte_length(info);
    if (!range_ok(end, 2, dsz)) return;
    std::string pattern;
    counted_string_at(pattern, detail, dsz, static_cast<int32_t>(end),
                      static_cast<int32_t>(end + 2));
    if (pattern.empty()) return;
    // Joins with exactly one backslash: "C:\dir" and "*.txt" give "C:\dir\*.txt", while "C:\"
    // gives "C:\*.txt".
    if (path.back() != '\\') path += '\\';
    path += pattern;
}

void process_path_into(std::string& out, const uint8_t* detail, int32_t dsz, uint16_t operation,
                       int32_t pv) {
    out.clear();
    if (operation == PROC_OP_DEFINED || operation == PROC_OP_CREATE) {
        if (dsz < PC_PATH_CHARS) return;
        // Both length bytes are read only after dsz >= 52 holds, so they lie inside the area.
        counted_string_at(out, detail, dsz, PC_PATH_INFO,
                          PC_PATH_CHARS + detail[PC_LEN1] + detail[PC_LEN2]);
    } else if (operation == PROC_OP_LOAD_IMAGE) {
        // Load Image keeps its info word at pv + 4 and characters at pv + 8, that is 12 and 16
        // with 8-byte pointers. Other process operations have no path.
        if (dsz < pv + 8) return;
        counted_string_at(out, detail, dsz, pv + 4, pv + 8);
    }
}

std::string port_text(uint16_t port, uint32_t tcp_bit, const PortLut* port_lut) {
    if (port_lut && !port_lut->empty()) {
        // Keys pack the port with the protocol in the low bit: TCP port 443 looks up 887, UDP port
        // 443 looks up 886. A miss, or no table, prints the number.
        auto it = port_lut->find((uint32_t{port} << 1) | tcp_bit);
        if (it != port_lut->end()) return it->second;
    }
    return std::to_string(port);
}

std::string host_text(const uint8_t* raw, bool ipv4, const HostnameLut* hostname_lut) {
    if (hostname_lut && !hostname_lut->empty()) {
        // The key is all 16 raw address bytes, even for IPv4; an empty name in the table counts as
        // a miss and the address is printed.
        auto it = hostname_lut->find(std::string(reinterpret_cast<const char*>(raw), 16));
        if (it != hostname_lut->end() && !it->second.empty()) return it->second;
    }
    return ipv4 ? format_ipv4(raw) : format_ipv6(raw);
}

// "File-system control" codes whose category the table does not give.
struct IoctlCategory {
    uint32_t code;
    const char* category;
};
constexpr IoctlCategory IOCTL_CAT[] = {
    {0x000900BB, "Read Metadata"},  {0x000900C0, "Read Metadata"},
    {0x000900EB, "Read Metadata"},  {0x000900F4, "Read Metadata"},
    {0x00090078, "Read Metadata"},  {0x000940CF, "Read Metadata"},
    {0x000900A8, "Read"},           {0x000900A4, "Write Metadata"},
    {0x000900C4, "Write Metadata"}, {0x000900D7, "Write Metadata"},
    {0x0009C040, "Write Metadata"}};

// Returns the table category unchanged unless a rule applies. A nonzero sub-operation is judged by
// its name from sub_op_lut; otherwise CreateFile and file-system control have their own rules.
std::string fs_category(const ScanContext& ctx, const uint8_t* d, int32_t dsz, uint16_t operation,
                        const ExtraArea& extra, std::string category) {
    const int32_t pv = ctx.pvoid_size;
    // Reading d[0] needs no check because detail_area_offset refuses an empty detail area.
    const uint8_t sub = d[0];
    if (sub != 0 && fs_has_sub_op(operation)) {
        auto it = ctx.sub_op_lut->find(lut_key(operation, sub));
        if (it == ctx.sub_op_lut->end()) return category;
        const std::string& name = it->second;
        // Both disposition forms read the value right after the path: a byte for the File form, a
        // 32-bit word whose bit 0 counts for the Ex form. Either one set gives Write.
        if (name == "SetDispositionInformationFile" || name == "SetDispositionInformationEx") {
            if (dsz < fs_path_chars_offset(pv)) return category;
            const uint16_t info = rd_u16(d + fs_path_info_offset(pv));
            // Computed in 64 bits so a large info length cannot wrap; end < dsz and range_ok keep
            // the reads inside the area.
            const int64_t end = int64_t{fs_path_chars_offset(pv)} + info_byte_length(info);
            if (name == "SetDispositionInformationFile") {
                if (end < dsz && d[end] != 0) return "Write";
            } else if (range_ok(end, 4, dsz) && (rd_u32(d + end) & 1)) {
                return "Write";
            }
            return category;
        }
        if (name == "SetRenameInformationFile" || name == "SetRenameInformationEx" ||
            name == "SetRenameInformationExBypassAccessCheck" || name == "SetLinkInformationFile")
            return "Write";
        if (name == "QueryDirectory" || name == "NotifyChangeDirectory") return "Read Metadata";
        return category;
    }
    if (operation == FS_OP_CREATE_FILE) {
        // A result word in the extra area decides when present: 0, 2 or 3 gives Write. Without it
        // the byte at 27 (8-byte pointers) or 23 decides: 0 and 2 through 5 give Write.
        if (extra.data && extra.size >= 4) {
            const uint32_t open_result = rd_u32(extra.data);
            return (open_result == 0 || open_result == 2 || open_result == 3) ? "Write" : category;
        }
        const int32_t disposition_at = pv == 8 ? 27 : 23;
        if (dsz < disposition_at + 1) return category;
        const uint8_t disposition = d[disposition_at];
        return (disposition <= 5 && disposition != 1) ? "Write" : category;
    }
    // The control code sits at 32 with 8-byte pointers, 24 otherwise; dsz >= 40 covers both reads.
    // Codes not in IOCTL_CAT keep the table category.
    if (operation == FS_OP_FILE_SYSTEM_CONTROL && dsz >= 40) {
        const uint32_t code = rd_u32(d + (pv == 8 ? 32 : 24));
        for (const auto& entry : IOCTL_CAT)
            if (entry.code == code) return entry.category;
    }
    return category;
}

}  // namespace

// Refuses an empty area or one too big for int32, since callers cast details_size to int32. With
// 8-byte pointers and 3 frames, the area starts at event_offset + 52 + 24 = event_offset + 76.
int64_t detail_area_offset(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                           uint32_t details_size, int32_t pvoid_size) {
    if (details_size == 0 || details_size > static_cast<uint32_t>(INT32_MAX)) return -1;
    const int64_t off = event_offset + 52 + int64_t{stacktrace_depth} * pvoid_size;
    return range_ok(off, details_size, buf_len) ? off : -1;
}

std::string format_ipv4(const uint8_t* raw) {
    char out[16];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", raw[0], raw[1], raw[2], raw[3]);
    return out;
}

std::string format_ipv6(const uint8_t* raw) {
    char out[48];
    int n = 0;
    for (int g = 0; g < 8; ++g)
        n += std::snprintf(out + n, sizeof out - static_cast<size_t>(n), g ? ":%02x%02x" : "%02x%02x",
                           raw[2 * g], raw[2 * g + 1]);
    return out;
}

std::string extract_registry_path(const uint8_t* detail, int32_t dsz, uint16_t operation) {
    std::string out;
    registry_path_into(out, detail, dsz, operation);
    return out;
}

std::string extract_filesystem_path(const uint8_t* detail, int32_t dsz, uint16_t operation,
                                    int32_t pv) {
    std::string out;
    filesystem_path_into(out, detail, dsz, operation, pv);
    return out;
}

std::string extract_process_path(const uint8_t* detail, int32_t dsz, uint16_t operation,
                                 int32_t pv) {
    std::string out;
    process_path_into(out, detail, dsz, operation, pv);
    return out;
}

std::string extract_network_path(const uint8_t* detail, int32_t dsz) {
    // Without lookup tables, hosts and ports come out as numbers.
    return extract_network_path_resolved(detail, dsz, nullptr, nullptr);
}

std::string extract_network_path_resolved(const uint8_t* detail, int32_t detail_size,
                                          const HostnameLut* hostname_lut,
                                          const PortLut* port_lut) {
    // Both addresses and ports must lie inside the detail; a shorter one gives an empty path.
    if (detail_size < NET_ENDPOINTS_SIZE) return std::string();
    const uint16_t flags = rd_u16(detail + NET_FLAGS);
    const uint32_t tcp_bit = (flags & NET_FLAG_TCP) ? 1 : 0;
    // Builds "source:port -> destination:port"; the one TCP flag applies to both port lookups.
    return host_text(detail + NET_SRC_IP, flags & NET_FLAG_SRC_IPV4, hostname_lut) + ":" +
           port_text(rd_u16(detail + NET_SRC_PORT), tcp_bit, port_lut) + " -> " +
           host_text(detail + NET_DST_IP, flags & NET_FLAG_DST_IPV4, hostname_lut) + ":" +
           port_text(rd_u16(detail + NET_DST_PORT), tcp_bit, port_lut);
}

void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len,
                       int64_t event_offset, uint32_t event_class, uint16_t operation,
                       uint16_t stacktrace_depth, uint32_t details_size, int32_t pvoid_size) {
    out.clear();
    if (buf == nullptr) return;
    const int64_t off =
        detail_area_offset(buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (off < 0) return;
    const uint8_t* d = buf + off;
    // The cast cannot overflow: detail_area_offset already refused sizes above INT32_MAX.
    const int32_t dsz = static_cast<int32_t>(details_size);
    switch (event_class) {
        case EC_REGISTRY: registry_path_into(out, d, dsz, operation); break;
        case EC_FILE_SYSTEM: filesystem_path_into(out, d, dsz, operation, pvoid_size); break;
        case EC_PROCESS: process_path_into(out, d, dsz, operation, pvoid_size); break;
        // Here network paths get no name tables; extract_network_path_resolved is the form that
        // resolves names.
        case EC_NETWORK: out = extract_network_path(d, dsz); break;
        default: break;
    }
}

std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                         uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                         uint32_t details_size, int32_t pvoid_size) {
    std::string out;
    extract_path_into(out, buf, buf_len, event_offset, event_class, operation, stacktrace_depth,
                      details_size, pvoid_size);
    return out;
}

std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation) {
    // A pair of event class and operation missing from the table gives an empty category.
    auto it = ctx.category_lut->find(lut_key(event_class, operation));
    return it == ctx.category_lut->end() ? std::string() : it->second;
}

std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class,
                                      uint16_t operation, uint16_t stacktrace_depth,
                                      uint32_t details_size, uint32_t extra_details_offset) {
    std::string category = resolve_category(ctx, event_class, operation);
    // Without the buffer or a whole detail area, only the table category is known.
    if (buf == nullptr) return category;
    const int64_t off =
        detail_area_offset(buf_len, event_offset, stacktrace_depth, details_size, ctx.pvoid_size);
    if (off < 0) return category;
    const ExtraArea extra = locate_extra_area(buf, buf_len, event_offset, extra_details_offset);
    if (event_class == EC_REGISTRY) {
        // An Open or Create Key whose extra area holds 1 in its second 32-bit word reports Write.
        if (extra.data && (operation == REG_OP_OPEN_KEY || operation == REG_OP_CREATE_KEY) &&
            extra.size >= 8 && rd_u32(extra.data + 4) == 1)
            return "Write";
        return category;
    }
    // Other classes keep the table category. File-system events go on to fs_category, which may
    // read d[0] because the area was found nonempty above.
    if (event_class != EC_FILE_SYSTEM) return category;
    return fs_category(ctx, buf + off, static_cast<int32_t>(details_size), operation, extra,
                       std::move(category));
}
