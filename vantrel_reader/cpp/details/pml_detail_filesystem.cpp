// File-system event details. Layout of the detail bytes (P = pointer size):
//   0            sub-operation code
//   4            parameter area, 5 * P + 20 bytes
//   5 * P + 24   path info word (bit 15: 8-bit characters; bits 0-14: count)
//   5 * P + 28   path characters, then operation-specific fields
// The extra detail holds what the file system returned on completion.
#include "details/pml_detail_filesystem.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "details/pml_detail_common.h"
#include "details/pml_enums.h"
#include "events/pml_operations.h"
#include "capture/pml_utils.h"

namespace {

// Where the path's info word and characters are (see the layout above).
int64_t path_info_at(int pointer_size) { return 5 * int64_t{pointer_size} + 24; }
// The characters start four bytes after the info word. With 8-byte pointers the info word is at 64
// and the characters at 68; with 4-byte pointers, at 44 and 48.
int64_t path_chars_at(int pointer_size) { return 5 * int64_t{pointer_size} + 28; }

// A create's disposition: the high byte of the word at 20 of the detail
// (24 in a 64-bit capture), whose low bytes are the create options.
int64_t create_disposition_at(int pointer_size) { return pointer_size == 8 ? 27 : 23; }
// The control code of a file-system or device I/O control request.
int64_t control_code_at(int pointer_size) { return pointer_size == 8 ? 32 : 24; }

// A directory query's search pattern: a counted string right after the
// path's characters, which end at `after_path`.
void search_pattern(std::string& out, const ByteReader& detail, int64_t after_path) {
    // Unlike the event's own path, the pattern's characters follow its info word after only 2
    // bytes.
    counted_string_at(out, detail, after_path, after_path + 2);
}

// Built once per event by filesystem_detail and only read by the handlers. Every position is
// clamped to the detail's size, so a short detail gives empty ranges rather than offsets past its
// end.
struct FsDetailCtx {
    ByteReader detail;  // the whole detail area
    ByteReader extra;   // the extra detail; empty without one
    uint8_t sub_op;
    uint16_t operation;
    // The parameter area starts at byte 4, or at the detail's end when the detail is shorter than
    // that.
    int64_t details_io_offset;
    int64_t details_io_size;  // nominal size of the parameter area
    bool path_is_ascii;
    int32_t path_count;
    // Where the path characters start and end; after_path_pos is where operation-specific fields
    // begin.
    int64_t path_start_pos;
    int64_t after_path_pos;
    // Either 4 or 8; other pointer sizes are read as 4.
    int pvoid_size;
    int32_t tz_offset_seconds;
};

using FsHandler = void (*)(const FsDetailCtx&, JsonBuilder&);

// filesystem_detail uses the first row whose operation matches and whose sub_op is -1 or equal to
// the event's sub-operation. filesystem_may_show reads only operation and members.
struct FsOpEntry {
    uint16_t operation;
    int16_t sub_op;  // -1: any sub-operation
    FsHandler handler;
    std::string_view members;  // the names the handler may write (see names_include)
};

// Parameter area. The area is nominally 5 * P + 20 bytes, but a short detail
// may end inside it; the reader only covers bytes that belong to the event.
ByteReader make_dio(const FsDetailCtx& c) {
    // Never negative, because details_io_offset is clamped to the detail's size. Example: 64-bit
    // pointers make the nominal area 60 bytes, but a 40-byte detail leaves only 36 of them.
    const int64_t avail = c.detail.size - c.details_io_offset;
    return ByteReader(c.detail.data + c.details_io_offset,
                      avail < c.details_io_size ? avail : c.details_io_size);
}

// Whole detail, positioned after the path.
ByteReader make_dr(const FsDetailCtx& c) {
    ByteReader r(c.detail.data, c.detail.size);
    // Reads start after the path characters, at the clamped after_path_pos.
    r.skip(c.after_path_pos);
    return r;
}

// Returned by value, so each handler reads the extra detail with its own cursor from offset 0.
ByteReader make_exdr(const FsDetailCtx& c) { return c.extra; }

std::string dec(uint64_t v) { return std::to_string(v); }
std::string sdec(int64_t v) { return std::to_string(v); }

// Lowercase with a "0x" prefix; 16 bytes hold "0x" plus eight digits and the terminator.
std::string hex_text(uint32_t v) {
    char out[16];
    std::snprintf(out, sizeof out, "0x%x", v);
    return out;
}

// UTF-16 text of `bytes` bytes at `p` (half as many code units).
// The UTF-16 text in `bytes` bytes at p, up to its first zero unit. Only
// the units before that zero are converted: directory entries may overlap,
// so a walk could otherwise convert the same long area once per entry.
std::string utf16_text(const uint8_t* p, int64_t bytes) {
    int64_t units = 0;
    while (units < bytes / 2 && rd_u16(p + 2 * units) != 0) ++units;
    return utf16le_to_utf8(p, static_cast<int>(units));
}

struct BitName {
    uint32_t bit;
    const char* name;
};

// Names of the rows whose bit is set, joined by ", ".
template <size_t N>
std::string bit_names(const BitName (&tbl)[N], uint32_t value, uint32_t* matched = nullptr) {
    // Names come out in table order, not in bit order. matched receives the bits that were named,
    // so a caller can show the rest as a number.
    std::string out;
    uint32_t seen = 0;
    for (const BitName& row : tbl) {
        if (!(value & row.bit)) continue;
        if (!out.empty()) out += ", ";
        out += row.name;
        seen |= row.bit;
    }
    if (matched) *matched = seen;
    return out;
}

// ---- create, read/write, section, lock, control, fast I/O ----------------

void handle_fs_create_file(const FsDetailCtx& c, JsonBuilder& jb) {
    // Right after the path come the desired access and the impersonation SID's length byte.
    ByteReader dr = make_dr(c);
    const uint32_t desired_access = dr.u32();
    const uint8_t imp_sid_len = dr.u8();
    // The SID starts 3 bytes after its length byte, 8 bytes after the path.
    const int64_t sid_at = dr.pos + 3;

    const int32_t p = c.pvoid_size;
    ByteReader dio = make_dio(c);
    // The disposition and options word sits at byte 16 of the parameter area, or byte 20 with
    // 8-byte pointers. That is detail offset 20 or 24, the same place create_disposition_at reads.
    dio.skip(16);
    if (p == 8) dio.skip(4);
    const uint32_t disp_and_opts = dio.u32();
    if (p == 8) dio.skip(4);
    const uint16_t attributes = dio.u16();
    const uint16_t share_mode = dio.u16();
    dio.skip(2 * p + 4);
    const uint32_t alloc = dio.u32();

    // The top byte holds the disposition and the low 24 bits hold the options.
    const uint32_t disposition = disp_and_opts >> 24;
    const uint32_t options = disp_and_opts & 0xFFFFFF;

    // add_made formats a member only when it is written, so a filter probing for one member skips
    // the other formatting.
    jb.add_made("Desired Access", [&] { return format_file_desired_access(desired_access); });
    jb.add_made("Disposition", [&] {
        const char* name = fs_disposition_name(disposition);
        // A disposition without a name shows in decimal.
        return name ? FlagText(name) : FlagText::format("%u", disposition);
    });
    jb.add_made("Options", [&] { return format_file_options(options); });
    jb.add_made("Attributes", [&] { return format_file_attributes(attributes); });
    jb.add_made("ShareMode", [&] { return format_file_share_mode(share_mode); });
    // For disposition 1 the allocation size shows as n/a instead of the number.
    if (disposition == 1)
        jb.add_str("AllocationSize", FlagText("n/a"));
    else
        jb.add_uint("AllocationSize", alloc);

    // An event with an impersonation SID shows Impersonating and never OpenResult; otherwise
    // OpenResult comes from the first word of the extra detail when one is present.
    if (imp_sid_len != 0) {
        // The SID bytes must lie inside the detail. wants() avoids formatting the SID when a probe
        // does not look for it, and an empty formatted name is dropped.
        if (c.detail.has_at(sid_at, imp_sid_len) && jb.wants("Impersonating")) {
            const std::string sid = format_sid_name(c.detail.data + sid_at, imp_sid_len);
            if (!sid.empty()) jb.add_str("Impersonating", sid);
        }
    } else if (c.extra.size >= 4) {
        jb.add_str("OpenResult", FlagText(fs_open_result_name(c.extra.u32_at(0))));
    }
}

void handle_fs_create_file_mapping(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dio = make_dio(c);
    dio.skip(12);
    // The sync type is read at 12 and the protection word at 20 of the parameter area.
    const uint32_t sync_type = dio.u32();
    dio.skip(4);
    const uint32_t prot_raw = dio.u32();
    const uint32_t prot_info = prot_raw & 0x3FF;

    const char* sync_name = sync_type_name(sync_type);
    // A sync type without a name shows its number after the word "SyncType"; 9 gives "SyncType9".
    jb.add_str("SyncType", sync_name ? std::string(sync_name) : "SyncType" + dec(sync_type));
    // Only the low 10 bits are shown, and a zero protection value is omitted.
    if (prot_info != 0) jb.add_str("PageProtection", format_section_page_protection(prot_info));
}

void handle_fs_read_write(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dio = make_dio(c);
    dio.skip(4);
    const uint32_t io_flags_and_priority = dio.u32();
    dio.skip(4);
    const uint32_t length = dio.u32();
    dio.skip(4);
    if (c.pvoid_size == 8) dio.skip(8);
    // With 8-byte pointers the offset sits 8 bytes further on, at 28 of the parameter area instead
    // of 20.
    const int64_t offset = dio.i64();

    const uint32_t io_flags = io_flags_and_priority & 0xE000FF;
    // The priority is the three bits from bit 17. Example: a word of 0x60000 gives 3, shown as
    // "Normal"; 6 and 7 have no name and show as hex.
    const uint32_t priority = (io_flags_and_priority >> 17) & 7;

    jb.add_str("Offset", sdec(offset));
    // The completed length, when the request finished, replaces the asked one.
    const uint32_t shown_length = c.extra.size >= 4 ? c.extra.u32_at(0) : length;
    jb.add_str("Length", dec(shown_length));
    if (io_flags != 0) {
        const FlagText flags = get_io_flags_string(io_flags);
        if (!flags.empty()) jb.add_str("I/O Flags", flags);
    }
    if (priority != 0) {
        static const char* const prio_names[] = {nullptr, "Very Low", "Low",
                                                 "Normal", "High",     "Critical"};
        // Index 0 is never used, since priority 0 writes nothing.
        if (priority < std::size(prio_names))
            jb.add_str("Priority", prio_names[priority]);
        else
            jb.add_hex("Priority", priority);
    }
}

void handle_fs_lock_unlock(const FsDetailCtx& c, JsonBuilder& jb) {
    const int64_t p = c.pvoid_size;
    const ByteReader dio_lock = make_dio(c);
    bool fail_imm = false;
    bool exclusive = false;
    if (c.details_io_size >= 4 * p + 14) {
        // Inside the parameter area, the byte offset is at 3P + 4, the fail-immediately flag at 4P
        // + 12 and the exclusive flag at 4P + 13.
        fail_imm = dio_lock.u8_at(4 * p + 12) != 0;
        exclusive = dio_lock.u8_at(4 * p + 13) != 0;
    }
    int64_t byte_offset = 0;
    if (c.details_io_size >= 3 * p + 12)
        byte_offset = static_cast<int64_t>(dio_lock.u64_at(3 * p + 4));
    ByteReader dr = make_dr(c);
    // The lock length is the signed 64-bit value right after the path.
    const int64_t length_val = dr.i64();

    const bool is_lock = c.sub_op == fs_sub::LOCK_FILE;
    // A lock shows Exclusive, Offset, Length and Fail Immediately in that order; every other
    // sub-operation shows only Offset and Length.
    if (is_lock) jb.add_bool_str("Exclusive", exclusive);
    jb.add_str("Offset", sdec(byte_offset));
    jb.add_str("Length", sdec(length_val));
    if (is_lock) jb.add_bool_str("Fail Immediately", fail_imm);
}

struct CodeName {
    uint32_t code;
    const char* name;  // null: known code without a name
};

void handle_fs_sys_dev_ioctl(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dio = make_dio(c);
    // The write length is at 8, the read length at 12, and the control code at 20 of the parameter
    // area (28 with 8-byte pointers). That is detail offset 24 or 32, as control_code_at gives.
    dio.skip(8);
    const uint32_t write_length = dio.u32();
    const uint32_t read_length = dio.u32();
    dio.skip(4);
    if (c.pvoid_size == 8) dio.skip(8);
    const uint32_t ioctl = dio.u32();

    static const CodeName fsctl_tbl[] = {
        {0x10003C, nullptr},
        {0x11C017, "FSCTL_PIPE_TRANSCEIVE"},
        {0x1401A3, "FSCTL_NETWORK_ENUMERATE_CONNECTIONS"},
        {0x1401A7, "FSCTL_NETWORK_GET_CONNECTION_INFO"},
        {0x1401AC, "FSCTL_NETWORK_DELETE_CONNECTION"},
        {0x1401C4, "FSCTL_LMR_GET_HINT_SIZE"},
        {0x1401F0, nullptr},
        {0x140390, "IOCTL_LMR_DISABLE_LOCAL_BUFFERING"},
        {0x144064, nullptr},
        {0x4D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
        {0x4D000C, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
        {0x4D0014, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
        {0x4D0020, "IOCTL_MOUNTDEV_LINK_CREATED"},
        {0x4D0024, "IOCTL_MOUNTDEV_LINK_DELETED"},
        {0x4D0028, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
        {0x6D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
        {0x6D000C, "IOCTL_MOUNTMGR_DELETE_POINTS"},
        {0x6D0010, "IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT"},
        {0x6D0018, "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"},
        {0x60194, "FSCTL_DFS_GET_REFERRALS"},
        {0x90028, "FSCTL_IS_VOLUME_MOUNTED"},
        {0x90078, "FSCTL_IS_VOLUME_DIRTY"},
        {0x900A4, "FSCTL_SET_REPARSE_POINT"},
        {0x900A8, "FSCTL_GET_REPARSE_POINT"},
        {0x900BB, "FSCTL_READ_USN_JOURNAL"},
        {0x900C0, "FSCTL_CREATE_OR_GET_OBJECT_ID"},
        {0x900C4, "FSCTL_SET_SPARSE"},
        {0x900D7, "FSCTL_SET_ENCRYPTION"},
        {0x900DB, "FSCTL_ENCRYPTION_FSCTL_IO"},
        {0x900EB, "FSCTL_READ_FILE_USN_DATA"},
        {0x900F4, "FSCTL_QUERY_USN_JOURNAL"},
        {0x90194, nullptr},
        {0x90240, "FSCTL_REQUEST_OPLOCK"},
        {0x940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
        {0x9C040, "FSCTL_SET_COMPRESSION"},
    };
    const char* name = nullptr;
    // Linear search; a row with a null name ends the search just as an absent code does, so the
    // code is formatted instead.
    for (const CodeName& row : fsctl_tbl) {
        if (row.code == ioctl) {
            name = row.name;
            break;
        }
    }
    if (name) {
        jb.add_str("Control", name);
    } else {
        char out[96];
        // The code is split by shifts. Example: 0x220004 gives "0x220004 (Device:0x22 Function:1
        // Method: 0)".
        std::snprintf(out, sizeof out, "0x%x (Device:0x%x Function:%u Method: %u)", ioctl,
                      ioctl >> 16, (ioctl >> 2) & 0xFFF, ioctl & 3);
        jb.add_str("Control", out);
    }
    // Only this code adds the two buffer lengths.
    if (ioctl == 0x11C017) {
        jb.add_str("WriteLength", dec(write_length));
        jb.add_str("ReadLength", dec(read_length));
    }
}

// Creation, last access, last write and change times, in this order.
void add_file_times(ByteReader& r, JsonBuilder& jb, int32_t tz, bool allow_epoch) {
    // Reads four consecutive 64-bit values, 32 bytes, from the cursor and leaves the cursor after
    // them.
    static constexpr std::string_view names[] = {"CreationTime", "LastAccessTime",
                                                  "LastWriteTime", "ChangeTime"};
    for (std::string_view name : names)
        jb.add_str(name, format_filetime_local(r.u64(), tz, allow_epoch));
}

// The times, then the attributes.
void emit_basic_info(ByteReader& r, JsonBuilder& jb, int32_t tz, bool allow_epoch) {
    // Consumes 36 bytes: 32 of times and a 32-bit attribute word. Each caller checks that all 36
    // are present first.
    add_file_times(r, jb, tz, allow_epoch);
    jb.add_str("FileAttributes", format_file_attributes(r.u32()));
}

// Times, sizes and attributes in the order the network-open record keeps them.
void handle_fs_query_open(const FsDetailCtx& c, JsonBuilder& jb) {
    // 52 bytes are needed: four times (32), allocation size and end of file (16), then the
    // attribute word (4). Zero times show as n/a.
    if (c.extra.size < 52) return;
    ByteReader exdr = make_exdr(c);
    add_file_times(exdr, jb, c.tz_offset_seconds, false);
    const uint64_t alloc_size = exdr.u64();
    const uint64_t eof = exdr.u64();
    const uint32_t file_attrs = exdr.u32();
    jb.add_str("AllocationSize", dec(alloc_size));
    jb.add_str("EndOfFile", dec(eof));
    jb.add_str("FileAttributes", format_file_attributes(file_attrs));
}

void handle_fs_mdl_complete(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dio = make_dio(c);
    dio.skip(12);
    // The MDL value is pointer-sized, at 12 of the parameter area, and must lie entirely inside
    // it.
    if (!dio.has(c.pvoid_size)) return;
    const uint64_t mdl = c.pvoid_size == 8 ? dio.u64() : dio.u32();
    jb.add_hex("MDL", mdl);
}

void handle_fs_check_if_possible(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.details_io_size < 40) return;
    ByteReader dio = make_dio(c);
    // The offset is at 12, the length at 20 and the read indicator at 36 of the parameter area.
    dio.skip(12);
    const int64_t offset = dio.i64();
    const int64_t length = dio.i64();
    dio.skip(8);
    const uint32_t is_read = dio.u32();
    // Only the value 1 reads as "Read"; every other value shows as "Write".
    jb.add_str("Operation", is_read == 1 ? "Read" : "Write");
    jb.add_str("Offset", sdec(offset));
    jb.add_str("Length", sdec(length));
}

void handle_fs_acquire_mod_write(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dr = make_dr(c);
    if (!dr.has(4)) return;
    // A 32-bit value right after the path.
    jb.add_str("EndingOffset", dec(dr.u32()));
}

// ---- query and set information ------------------------------------------

void handle_fs_query_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 36) return;
    ByteReader exdr = make_exdr(c);
    emit_basic_info(exdr, jb, c.tz_offset_seconds, false);
}

void handle_fs_query_all_info(const FsDetailCtx& c, JsonBuilder& jb) {
    // 56 bytes: the 36 of basic information, 4 skipped, then the two 64-bit sizes.
    if (c.extra.size < 56) return;
    ByteReader exdr = make_exdr(c);
    emit_basic_info(exdr, jb, c.tz_offset_seconds, false);
    exdr.skip(4);
    const uint64_t alloc_size = exdr.u64();
    const uint64_t eof = exdr.u64();
    jb.add_str("AllocationSize", dec(alloc_size));
    jb.add_str("EndOfFile", dec(eof));
}

void handle_fs_query_network_open_info(const FsDetailCtx& c, JsonBuilder& jb) {
    // The record has the same layout as a query-open result, so it is decoded the same way.
    handle_fs_query_open(c, jb);
}

void handle_fs_query_standard_info(const FsDetailCtx& c, JsonBuilder& jb) {
    // 18 bytes: two 64-bit sizes, the link count, and one byte each for delete-pending and
    // directory.
    if (c.extra.size < 18) return;
    ByteReader exdr = make_exdr(c);
    const uint64_t alloc_size = exdr.u64();
    const uint64_t eof = exdr.u64();
    const uint32_t num_links = exdr.u32();
    const uint8_t del_pend = exdr.u8();
    const uint8_t is_dir = exdr.u8();
    jb.add_str("AllocationSize", dec(alloc_size));
    jb.add_str("EndOfFile", dec(eof));
    jb.add_str("NumberOfLinks", dec(num_links));
    jb.add_bool_str("DeletePending", del_pend != 0);
    jb.add_bool_str("Directory", is_dir != 0);
}

void handle_fs_query_internal_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 8) return;
    jb.add_hex("IndexNumber", c.extra.u64_at(0));
}

void handle_fs_query_attribute_tag(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 8) return;
    jb.add_str("Attributes", format_file_attributes(c.extra.u32_at(0)));
    jb.add_hex("ReparseTag", c.extra.u32_at(4));
}

void handle_fs_query_name_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 4) return;
    const uint32_t fnl = c.extra.u32_at(0);
    // A zero length, or no bytes after the length word, shows no name.
    if (fnl == 0 || c.extra.size == 4) return;
    const uint32_t room = static_cast<uint32_t>(c.extra.size - 4);
    // The name's byte length is capped to the bytes present. Example: a length of 100 with 54
    // bytes of extra detail leaves 50 bytes, at most 25 units. A single byte cannot hold a unit.
    const uint32_t avail = fnl < room ? fnl : room;
    if (avail == 1) return;
    jb.add_str("Name", utf16_text(c.extra.data + 4, avail));
}

void handle_fs_set_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dr = make_dr(c);
    if (!dr.has(36)) return;
    // Here the times come from the request and allow_epoch is true, so a zero time is formatted as
    // a date instead of n/a.
    emit_basic_info(dr, jb, c.tz_offset_seconds, true);
}

void handle_fs_set_allocation(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dr = make_dr(c);
    if (!dr.has(8)) return;
    jb.add_str("AllocationSize", sdec(dr.i64()));
}

void handle_fs_set_eof(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dr = make_dr(c);
    if (!dr.has(8)) return;
    jb.add_str("EndOfFile", sdec(dr.i64()));
}

void handle_fs_set_disposition(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dr = make_dr(c);
    // The flag is one byte; in the Ex form below it is bit 0 of a 32-bit word.
    jb.add_bool_str("Delete", dr.u8() != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dr = make_dr(c);
    jb.add_bool_str("Delete", (dr.u32() & 1) != 0);
}

// The event's own path, when all of its characters are inside the detail.
std::string own_path(const FsDetailCtx& c) {
    // Empty when the count is zero or when the characters run past the detail.
    if (c.path_count <= 0) return std::string();
    const int64_t bytes = c.path_is_ascii ? int64_t{c.path_count} : 2 * int64_t{c.path_count};
    if (!c.detail.has_at(c.path_start_pos, bytes)) return std::string();
    const uint8_t* p = c.detail.data + c.path_start_pos;
    if (c.path_is_ascii)
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(bytes));
    return utf16le_to_utf8(p, c.path_count);
}

void handle_fs_set_rename_link(const FsDetailCtx& c, JsonBuilder& jb) {
    const int64_t at = c.after_path_pos;
    if (!c.detail.has_at(at, 1)) return;
    // ReplaceIfExists is the first byte after the path.
    jb.add_bool_str("ReplaceIfExists", c.detail.data[at] != 0);

    // Flag byte, padding to pointer alignment, a pointer-sized field, then
    // the target name's byte length and the name.
    const int p = c.pvoid_size;
    // The target name's byte length sits at after_path + 16 with 8-byte pointers and at after_path
    // + 8 with 4-byte pointers; the name follows it.
    const int64_t len_at = at + (p == 8 ? 8 : 4) + p;
    if (!c.detail.has_at(len_at, 4)) return;
    const uint32_t name_len = c.detail.u32_at(len_at);
    // A zero length, or a name that does not lie wholly inside the detail, shows neither FileName
    // nor anything after ReplaceIfExists.
    if (name_len == 0 || !c.detail.has_at(len_at + 4, name_len)) return;
    std::string name = utf16_text(c.detail.data + len_at + 4, name_len);

    // A relative target is renamed within the directory of the source.
    if (!name.empty() && name[0] != '\\') {
        const std::string path = own_path(c);
        // The source path up to and including its last backslash is prefixed. Example: source
        // C:\dir\a.txt and target b.txt give C:\dir\b.txt. A source without a backslash leaves the
        // target unchanged.
        const size_t slash = path.rfind('\\');
        if (slash != std::string::npos) name = path.substr(0, slash + 1) + name;
    }
    jb.add_str("FileName", name);
}

// ---- volume queries --------------------------------------------------------

void handle_fs_query_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    // 17 bytes: creation time (8), serial number (4), label byte length (4) and the objects flag
    // (1). The label starts at 18.
    if (c.extra.size < 17) return;
    const uint8_t* x = c.extra.data;
    const uint64_t creation_time = rd_u64(x);
    const uint32_t serial_number = rd_u32(x + 8);
    const uint32_t label_length = rd_u32(x + 12);
    const uint8_t supports_obj = x[16];

    jb.add_str("VolumeCreationTime", format_filetime_local(creation_time, c.tz_offset_seconds, true));
    char serial[16];
    // Two groups of four uppercase hex digits; 0x1234ABCD shows as 1234-ABCD.
    std::snprintf(serial, sizeof serial, "%04X-%04X", serial_number >> 16, serial_number & 0xFFFF);
    jb.add_str("VolumeSerialNumber", serial);
    jb.add_bool_str("SupportsObjects", supports_obj != 0);

    // A label longer than the bytes present is cut to the whole code units
    // that are there.
    const int64_t present = c.extra.size - 18;
    std::string label;
    if (label_length != 0 && present >= 1) {
        // With 17 bytes of extra detail, present is -1 and the label stays empty. Example: a label
        // length of 20 with 11 bytes present reads 10 bytes, at most 5 units.
        const int64_t bytes = present >= label_length ? int64_t{label_length} : (present & ~int64_t{1});
        label = utf16_text(x + 18, bytes);
    }
    // Written even when empty, so the member is always present.
    jb.add_str("VolumeLabel", label);
}

void handle_fs_query_attribute_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 12) return;
    const uint8_t* x = c.extra.data;
    const uint32_t fs_attrs = rd_u32(x);
    const int32_t max_comp_len = static_cast<int32_t>(rd_u32(x + 4));
    const uint32_t fs_name_len = rd_u32(x + 8);

    static const BitName fa_tbl[] = {
        {0x2, "Case Preserved"}, {0x1, "Case Sensitive"}, {0x4, "Unicode"},
        {0x8, "ACLs"},           {0x10, "Compression"},   {0x40000, "Named Streams"},
        {0x20000, "EFS"},        {0x10000, "Object IDs"}, {0x80, "Reparse Points"},
        {0x40, "Sparse Files"},  {0x20, "Quotas"},        {0x200000, "Transactions"},
    };
    uint32_t matched = 0;
    // Bits without a name are added as one hex value after the names. Example: 0x100003 gives
    // "Case Preserved, Case Sensitive, 0x100000"; 0 gives "n/a".
    std::string attrs = bit_names(fa_tbl, fs_attrs, &matched);
    const uint32_t remainder = fs_attrs & ~matched;
    if (remainder != 0) {
        if (!attrs.empty()) attrs += ", ";
        attrs += hex_text(remainder);
    }
    if (attrs.empty()) attrs = "n/a";
    jb.add_str("FileSystemAttributes", attrs);
    jb.add_str("MaximumComponentNameLength", sdec(max_comp_len));
    // The name is shown only when all of its bytes after offset 12 are present.
    if (fs_name_len != 0 && c.extra.size >= int64_t{fs_name_len} + 12)
        jb.add_str("FileSystemName", utf16_text(x + 12, fs_name_len));
}

void handle_fs_query_device_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 8) return;
    const uint32_t device_type = c.extra.u32_at(0);
    const uint32_t characteristics = c.extra.u32_at(4);

    // Device types 1 to 45, in order.
    static const char* const dt_tbl[] = {
        "Beep", "CD-ROM", "CD-ROM File System", "Controller", "Datalink", "DFS", "Disk",
        "Disk File System", "File System", "Inport Port", "Keyboard", "Mailslot", "MIDI In",
        "MIDI Out", "Mouse", "Multi UNC Provider", "Named Pipe", "Network", "Network Browser",
        "Network File System", "NULL", "Parallel Port", "Physical Netcard", "Printer", "Scanner",
        "Serial Mouse Port", "Serial Port", "Screen", "Sound", "Streams", "Tape",
        "Tape File System", "Transport", "Unknown", "Video", "Virtual Disk", "Wave In", "Wave Out",
        "8042 Port", "Network Redirector", "Battery", "Bus Extender", "Filter",
        "Human Interface Device", "ACPI",
    };
    static_assert(std::size(dt_tbl) == 45, "device types 1 to 45");
    // Types outside 1 to 45 show in hex, so 0 gives "0x0".
    if (device_type >= 1 && device_type <= std::size(dt_tbl))
        jb.add_str("DeviceType", dt_tbl[device_type - 1]);
    else
        jb.add_str("DeviceType", hex_text(device_type));

    static const BitName ch_tbl[] = {
        {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"},  {0x8, "Write-Once"},
        {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
    };
    // Bits without a name are ignored, and the member is left out when no named bit is set.
    const std::string chars = bit_names(ch_tbl, characteristics);
    if (!chars.empty()) jb.add_str("Characteristics", chars);
}

void handle_fs_query_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 24) return;
    const uint8_t* x = c.extra.data;
    jb.add_str("TotalAllocationUnits", dec(rd_u64(x)));
    jb.add_str("AvailableAllocationUnits", dec(rd_u64(x + 8)));
    jb.add_str("SectorsPerAllocationUnit", dec(rd_u32(x + 16)));
    jb.add_str("BytesPerSector", dec(rd_u32(x + 20)));
}

void handle_fs_query_full_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra.size < 32) return;
    const uint8_t* x = c.extra.data;
    jb.add_str("TotalAllocationUnits", dec(rd_u64(x)));
    jb.add_str("CallerAvailableAllocationUnits", dec(rd_u64(x + 8)));
    jb.add_str("ActualAvailableAllocationUnits", dec(rd_u64(x + 16)));
    jb.add_str("SectorsPerAllocationUnit", dec(rd_u32(x + 24)));
    jb.add_str("BytesPerSector", dec(rd_u32(x + 28)));
}

// ---- directories and security ------------------------------------------------

// Offset of the file name inside one directory entry of the given class;
// 0 for classes whose entries are not listed.
int32_t dir_entry_name_offset(uint32_t fi_class) {
    switch (fi_class) {
        case 1: return 64;
        case 2: return 68;
        case 3: return 94;
        case 12: return 12;
        case 37: return 104;
        case 38: return 80;
        default: return 0;
    }
}

void handle_fs_query_directory(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dio = make_dio(c);
    dio.skip(16);
    dio.skip(4);
    if (c.pvoid_size == 8) dio.skip(8);
    // The information class is at 20 of the parameter area, or 28 with 8-byte pointers. An
    // unlisted class is written as a number.
    const uint32_t fi_class = dio.u32();

    static const struct {
        uint32_t val;
        const char* name;
    } fic_tbl[] = {
        {1, "FileDirectoryInformation"},        {2, "FileFullDirectoryInformation"},
        {3, "FileBothDirectoryInformation"},    {12, "FileNamesInformation"},
        {37, "FileIdBothDirectoryInformation"}, {38, "FileIdFullDirectoryInformation"},
    };
    const char* class_name = nullptr;
    for (const auto& row : fic_tbl) {
        if (row.val == fi_class) {
            class_name = row.name;
            break;
        }
    }
    if (class_name)
        jb.add_str("FileInformationClass", class_name);
    else
        jb.add_uint("FileInformationClass", fi_class);

    std::string filter;
    search_pattern(filter, c.detail, c.after_path_pos);
    const bool has_filter = !filter.empty();
    if (has_filter) jb.add_str("Filter", filter);

    const int32_t name_off = dir_entry_name_offset(fi_class);
    if (c.extra.size <= 0 || name_off == 0) return;
    const int64_t size = c.extra.size;
    // Each class keeps its name's byte length at len_off. min_entry is the header size needed to
    // read both the link and that length.
    const int64_t len_off = fi_class == 12 ? 8 : 60;
    const int64_t min_entry = fi_class == 12 ? 12 : 64;
    const uint8_t* x = c.extra.data;

    // Entries are chained by the distance to the next one. The walk only
    // moves forward and ends at the first distance that leaves the area, so
    // it neither loops nor reads outside it.
    int64_t e = 0;
    // Entry members are numbered "1", "2", ..., which names_include matches through "#". When a
    // filter is shown, numbering starts at 2.
    uint32_t index = has_filter ? 2 : 1;
    int added = 0;
    for (;; ++index) {
        // Stops when the header of the next entry would not fit in the extra detail.
        if (e + min_entry > size) break;
        const uint32_t next = rd_u32(x + e);
        const uint32_t name_len = rd_u32(x + e + len_off);
        const int64_t name_at = e + name_off;
        // An entry whose name is empty or fails range_ok is skipped but still followed, and it
        // still uses up an index.
        if (name_len != 0 && range_ok(name_at, name_len, size)) {
            const std::string name = utf16_text(x + name_at, name_len);
            if (!name.empty()) {
                // At most six names are written; a seventh non-empty name ends the walk.
                if (added == 6) break;
                // The key's temporary string lives until the end of the statement, which is as
                // long as add_str needs it.
                jb.add_str(std::to_string(index).c_str(), name);
                ++added;
            }
        }
        // A zero distance marks the last entry. Example: entries at 0 (next 80) and 80 (next 0)
        // give two names, keyed "2" and "3" when a filter is shown.
        if (next == 0) break;
        e += next;
        if (e >= size) break;
    }
}

void handle_fs_notify_change_dir(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dio = make_dio(c);
    dio.skip(16);
    if (c.pvoid_size == 8) dio.skip(4);
    // The flags are at 16 of the parameter area, or 20 with 8-byte pointers.
    const uint32_t notify_flags = dio.u32();

    static const BitName nc_tbl[] = {
        {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},     {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
        {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},    {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
        {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},   {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
        {0x40, "FILE_NOTIFY_CHANGE_CREATION"},     {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
        {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"}, {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
        {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
    };
    const std::string names = bit_names(nc_tbl, notify_flags);
    // The raw value in hex is shown only when no bit has a name; bits without a name that come
    // with named ones are dropped.
    jb.add_str("Filter", names.empty() ? hex_text(notify_flags) : names);
}

void handle_fs_query_set_security(const FsDetailCtx& c, JsonBuilder& jb) {
    ByteReader dio = make_dio(c);
    dio.skip(12);
    if (!dio.has(4)) return;
    // The security information mask is at 12 of the parameter area. Nothing is written when none
    // of its bits has a name.
    const uint32_t mask = dio.u32();

    static const BitName si_tbl[] = {
        {0x1, "Owner"},
        {0x2, "Group"},
        {0x4, "DACL"},
        {0x8, "SACL"},
        {0x10, "Label"},
        {0x20, "Attribute"},
        {0x40, "Scope"},
        {0x80, "Process Trust Label"},
        {0x100, "Access Filter"},
        {0x1000, "Backup"},
        {0x2000, "Protected DACL"},
        {0x4000, "Protected SACL"},
        {0x10000, "Unprotected DACL"},
        {0x20000, "Unprotected SACL"},
    };
    const std::string names = bit_names(si_tbl, mask);
    if (!names.empty()) jb.add_str("Information", names);
}

// ---- dispatch ----------------------------------------------------------------

// Members of the basic-information, all-information and open-information
// records (emit_basic_info, handle_fs_query_all_info, handle_fs_query_open).
constexpr std::string_view BASIC_INFO_MEMBERS =
    "CreationTime|LastAccessTime|LastWriteTime|ChangeTime|FileAttributes";
// Each list must hold every member its handlers can write. A missing name makes
// filesystem_may_show report that the event cannot show it, and a filter on that member skips the
// event.
constexpr std::string_view ALL_INFO_MEMBERS =
    "CreationTime|LastAccessTime|LastWriteTime|ChangeTime|FileAttributes|AllocationSize|"
    "EndOfFile";
constexpr std::string_view OPEN_INFO_MEMBERS =
    "CreationTime|LastAccessTime|LastWriteTime|ChangeTime|AllocationSize|EndOfFile|"
    "FileAttributes";

// Sub-operation numbers are those of the sub-operation name table.
const FsOpEntry fs_handlers[] = {
    {fs_op::QUERY_VOLUME_INFORMATION, 7, handle_fs_query_full_size_vol,
     "TotalAllocationUnits|CallerAvailableAllocationUnits|ActualAvailableAllocationUnits|"
     "SectorsPerAllocationUnit|BytesPerSector"},
    {fs_op::QUERY_VOLUME_INFORMATION, 4, handle_fs_query_device_info_vol,
     "DeviceType|Characteristics"},
    {fs_op::QUERY_VOLUME_INFORMATION, 3, handle_fs_query_size_vol,
     "TotalAllocationUnits|AvailableAllocationUnits|SectorsPerAllocationUnit|BytesPerSector"},
    {fs_op::QUERY_VOLUME_INFORMATION, 5, handle_fs_query_attribute_vol,
     "FileSystemAttributes|MaximumComponentNameLength|FileSystemName"},
    {fs_op::QUERY_VOLUME_INFORMATION, 1, handle_fs_query_info_vol,
     "VolumeCreationTime|VolumeSerialNumber|SupportsObjects|VolumeLabel"},
    {fs_op::DIRECTORY_CONTROL, fs_sub::QUERY_DIRECTORY, handle_fs_query_directory,
     "FileInformationClass|Filter|#"},
    {fs_op::DIRECTORY_CONTROL, fs_sub::NOTIFY_CHANGE_DIRECTORY, handle_fs_notify_change_dir,
     "Filter"},
    {fs_op::SET_INFORMATION_FILE, 4, handle_fs_set_basic_info, BASIC_INFO_MEMBERS},
    {fs_op::SET_INFORMATION_FILE, 19, handle_fs_set_allocation, "AllocationSize"},
    {fs_op::SET_INFORMATION_FILE, 20, handle_fs_set_eof, "EndOfFile"},
    {fs_op::SET_INFORMATION_FILE, fs_sub::SET_RENAME, handle_fs_set_rename_link,
     "ReplaceIfExists|FileName"},
    {fs_op::SET_INFORMATION_FILE, fs_sub::SET_RENAME_EX, handle_fs_set_rename_link,
     "ReplaceIfExists|FileName"},
    {fs_op::SET_INFORMATION_FILE, fs_sub::SET_RENAME_EX_BYPASS_ACCESS_CHECK,
     handle_fs_set_rename_link, "ReplaceIfExists|FileName"},
    {fs_op::SET_INFORMATION_FILE, fs_sub::SET_LINK, handle_fs_set_rename_link,
     "ReplaceIfExists|FileName"},
    {fs_op::SET_INFORMATION_FILE, fs_sub::SET_DISPOSITION, handle_fs_set_disposition, "Delete"},
    {fs_op::SET_INFORMATION_FILE, fs_sub::SET_DISPOSITION_EX, handle_fs_set_disposition_ex,
     "Delete"},
    {fs_op::QUERY_INFORMATION_FILE, 4, handle_fs_query_basic_info, BASIC_INFO_MEMBERS},
    {fs_op::QUERY_INFORMATION_FILE, 18, handle_fs_query_all_info, ALL_INFO_MEMBERS},
    {fs_op::QUERY_INFORMATION_FILE, 5, handle_fs_query_standard_info,
     "AllocationSize|EndOfFile|NumberOfLinks|DeletePending|Directory"},
    {fs_op::QUERY_INFORMATION_FILE, 6, handle_fs_query_internal_info, "IndexNumber"},
    {fs_op::QUERY_INFORMATION_FILE, 34, handle_fs_query_network_open_info, OPEN_INFO_MEMBERS},
    {fs_op::QUERY_INFORMATION_FILE, 9, handle_fs_query_name_info, "Name"},
    {fs_op::QUERY_INFORMATION_FILE, 35, handle_fs_query_attribute_tag, "Attributes|ReparseTag"},
    {fs_op::READ_FILE, -1, handle_fs_read_write, "Offset|Length|I/O Flags|Priority"},
    {fs_op::WRITE_FILE, -1, handle_fs_read_write, "Offset|Length|I/O Flags|Priority"},
    {fs_op::READ_FILE2, -1, handle_fs_read_write, "Offset|Length|I/O Flags|Priority"},
    {fs_op::WRITE_FILE2, -1, handle_fs_read_write, "Offset|Length|I/O Flags|Priority"},
    {fs_op::CREATE_FILE, -1, handle_fs_create_file,
     "Desired Access|Disposition|Options|Attributes|ShareMode|AllocationSize|Impersonating|"
     "OpenResult"},
    {fs_op::CREATE_FILE_MAPPING, -1, handle_fs_create_file_mapping, "SyncType|PageProtection"},
    {fs_op::QUERY_OPEN, -1, handle_fs_query_open, OPEN_INFO_MEMBERS},
    {fs_op::MDL_WRITE_COMPLETE, -1, handle_fs_mdl_complete, "MDL"},
    {fs_op::MDL_READ_COMPLETE, -1, handle_fs_mdl_complete, "MDL"},
    {fs_op::CHECK_IF_POSSIBLE, -1, handle_fs_check_if_possible, "Operation|Offset|Length"},
    {fs_op::ACQUIRE_FOR_MOD_WRITE, -1, handle_fs_acquire_mod_write, "EndingOffset"},
    {fs_op::FILE_SYSTEM_CONTROL, -1, handle_fs_sys_dev_ioctl, "Control|WriteLength|ReadLength"},
    {fs_op::DEVICE_IO_CONTROL, -1, handle_fs_sys_dev_ioctl, "Control|WriteLength|ReadLength"},
    {fs_op::LOCK_UNLOCK_FILE, -1, handle_fs_lock_unlock,
     "Exclusive|Offset|Length|Fail Immediately"},
    {fs_op::QUERY_SECURITY_FILE, -1, handle_fs_query_set_security, "Information"},
    {fs_op::SET_SECURITY_FILE, -1, handle_fs_query_set_security, "Information"},
};
// Pins the row count, so adding or removing a handler row also means updating this number.
static_assert(std::size(fs_handlers) == 39, "one row per handled operation");

// "File-system control" codes whose category the table does not give.
struct IoctlCategory {
    uint32_t code;
    const char* category;
};
// Checked only for file-system control requests with at least 40 detail bytes and a sub-operation
// of 0; codes not listed get no category.
constexpr IoctlCategory IOCTL_CATEGORIES[] = {
    {0x000900BB, "Read Metadata"},  {0x000900C0, "Read Metadata"},
    {0x000900EB, "Read Metadata"},  {0x000900F4, "Read Metadata"},
    {0x00090078, "Read Metadata"},  {0x000940CF, "Read Metadata"},
    {0x000900A8, "Read"},           {0x000900A4, "Write Metadata"},
    {0x000900C4, "Write Metadata"}, {0x000900D7, "Write Metadata"},
    {0x0009C040, "Write Metadata"}};

// The category of a request with a sub-operation, or null. Decided by code:
// every file-system event of a category scan or count comes here.
const char* sub_operation_category(const ByteReader& detail, uint16_t operation, uint8_t sub,
                                   int pv) {
    // Only the directory query and change notification have a category among directory requests.
    if (operation == fs_op::DIRECTORY_CONTROL)
        return sub == fs_sub::QUERY_DIRECTORY || sub == fs_sub::NOTIFY_CHANGE_DIRECTORY
                   ? "Read Metadata"
                   : nullptr;
    // Other operations with sub-operations get no category from here.
    if (operation != fs_op::SET_INFORMATION_FILE) return nullptr;
    switch (sub) {
        case fs_sub::SET_RENAME:
        case fs_sub::SET_LINK:
        case fs_sub::SET_RENAME_EX:
        case fs_sub::SET_RENAME_EX_BYPASS_ACCESS_CHECK:
            return "Write";
        case fs_sub::SET_DISPOSITION:
        case fs_sub::SET_DISPOSITION_EX: {
            // The delete flag follows the path's characters.
            if (detail.size < path_chars_at(pv)) return nullptr;
            const uint16_t info = detail.u16_at(path_info_at(pv));
            const int64_t end = path_chars_at(pv) + info_byte_length(info);
            const bool deletes = sub == fs_sub::SET_DISPOSITION
                                     ? detail.u8_at(end) != 0
                                     : (detail.u32_at(end) & 1) != 0;
            // Setting a disposition without deleting has no category.
            return deletes ? "Write" : nullptr;
        }
        default:
            return nullptr;
    }
}

}  // namespace

// The info word and characters are read at their fixed layout positions, and the detail must reach
// the start of the characters.
void filesystem_path(std::string& out, const EventView& e, const ByteReader& detail) {
    out.clear();
    const int pv = e.pointer_size();
    const int64_t chars_at = path_chars_at(pv);
    if (detail.size < chars_at) return;
    const uint16_t info = detail.u16_at(path_info_at(pv));
    if (info_count(info) == 0) return;
    read_pml_string_into(out, detail, chars_at, info_is_ascii(info), info_count(info));
    // A directory query shows its search pattern as the last component.
    if (e.operation() != fs_op::DIRECTORY_CONTROL || detail.u8_at(0) != fs_sub::QUERY_DIRECTORY ||
        out.empty())
        return;
    std::string pattern;
    search_pattern(pattern, detail, chars_at + info_byte_length(info));
    if (pattern.empty()) return;
    if (out.back() != '\\') out += '\\';
    out += pattern;
}

bool filesystem_stored_path(const EventView& e, const ByteReader& detail, StoredText& out) {
    out = {};
    // Returning false tells the caller the stored path is not the whole text, so it must use
    // filesystem_path instead.
    if (e.operation() == fs_op::DIRECTORY_CONTROL && detail.u8_at(0) == fs_sub::QUERY_DIRECTORY)
        return false;  // the search pattern is appended
    const int pv = e.pointer_size();
    const int64_t chars_at = path_chars_at(pv);
    // True with an empty text for a detail too short to hold the path, or when the characters lie
    // outside it.
    if (detail.size < chars_at) return true;
    const uint16_t info = detail.u16_at(path_info_at(pv));
    out = stored_pml_string(detail, chars_at, info_is_ascii(info), info_count(info));
    return true;
}

int64_t query_directory_path_utf16(const EventView& e, const ByteReader& detail,
                                   std::vector<uint8_t>& units) {
    // -1 means the UTF-16 form cannot be given: the event is not a directory query, or either part
    // is stored with one-byte characters.
    if (e.operation() != fs_op::DIRECTORY_CONTROL || detail.u8_at(0) != fs_sub::QUERY_DIRECTORY)
        return -1;
    const int pv = e.pointer_size();
    const int64_t chars_at = path_chars_at(pv);
    if (detail.size < chars_at) return 0;
    const uint16_t info = detail.u16_at(path_info_at(pv));
    const StoredText folder =
        stored_pml_string(detail, chars_at, info_is_ascii(info), info_count(info));
    if (folder.one_byte) return -1;
    // Each part ends at its first zero unit; an empty folder shows nothing.
    const int64_t folder_units = utf16le_length(folder.data, folder.count);
    if (folder_units == 0) return 0;
    const int64_t pattern_at = chars_at + info_byte_length(info);
    StoredText pattern;
    if (detail.has_at(pattern_at, 2)) {
        const uint16_t pattern_info = detail.u16_at(pattern_at);
        pattern = stored_pml_string(detail, pattern_at + 2, info_is_ascii(pattern_info),
                                    info_count(pattern_info));
    }
    if (pattern.one_byte) return -1;
    const int64_t pattern_units = utf16le_length(pattern.data, pattern.count);
    const bool separator =
        pattern_units > 0 && rd_u16(folder.data + 2 * (folder_units - 1)) != '\\';
    const int64_t total = folder_units + (separator ? 1 : 0) + pattern_units;
    // The buffer only grows, so only its first 2 * total bytes belong to this path. Example:
    // folder C:\dir (6 units) and pattern *.txt (5 units) give 12 units, 24 bytes.
    if (units.size() < static_cast<size_t>(2 * total)) units.resize(static_cast<size_t>(2 * total));
    uint8_t* at = units.data();
    std::memcpy(at, folder.data, static_cast<size_t>(2 * folder_units));
    at += 2 * folder_units;
    if (separator) {
        at[0] = '\\';
        at[1] = 0;
        at += 2;
    }
    if (pattern_units > 0) std::memcpy(at, pattern.data, static_cast<size_t>(2 * pattern_units));
    return total;
}

const char* filesystem_category(const EventView& e, const ByteReader& detail) {
    const int pv = e.pointer_size();
    const uint16_t operation = e.operation();
    const uint8_t sub = detail.u8_at(0);
    // Sub-operation 0 skips the sub-operation table, so such events fall through to the checks
    // below.
    if (sub != 0 && fs_op::has_sub_operation(operation))
        return sub_operation_category(detail, operation, sub, pv);
    if (operation == fs_op::CREATE_FILE) {
        // A create writes when it superseded, created or overwrote the
        // file; before completion, when its disposition may do so.
        const ByteReader extra = e.extra().bytes;
        // Once completed, the first word of the extra detail decides: the results 0, 2 and 3 give
        // "Write".
        if (extra.size >= 4) {
            const uint32_t open_result = extra.u32_at(0);
            return (open_result == 0 || open_result == 2 || open_result == 3) ? "Write" : nullptr;
        }
        const int64_t disposition_at = create_disposition_at(pv);
        // The disposition byte must lie inside the detail.
        if (detail.size < disposition_at + 1) return nullptr;
        const uint8_t disposition = detail.u8_at(disposition_at);
        // Before completion the disposition decides. Example: 2 gives "Write", while 1 and
        // anything above 5 give none.
        return (disposition <= 5 && disposition != 1) ? "Write" : nullptr;
    }
    if (operation == fs_op::FILE_SYSTEM_CONTROL && detail.size >= 40) {
        const uint32_t code = detail.u32_at(control_code_at(pv));
        for (const auto& entry : IOCTL_CATEGORIES)
            if (entry.code == code) return entry.category;
    }
    return nullptr;
}

bool filesystem_may_show(uint16_t operation, std::string_view member) {
    // The sub-operation is not considered, so an operation counts when any of its rows can show
    // the member. Example: QUERY_INFORMATION_FILE with "Name" is true.
    for (const FsOpEntry& row : fs_handlers)
        if (row.operation == operation && names_include(row.members, member)) return true;
    return false;
}

void filesystem_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail,
                       int tz_offset_seconds) {
    FsDetailCtx c{};
    c.detail = ByteReader(detail.data, detail.size);
    c.extra = e.extra().bytes;
    c.operation = e.operation();
    // Captures are either 32-bit or 64-bit; anything else is read as 32-bit.
    c.pvoid_size = e.pointer_size() == 8 ? 8 : 4;
    c.tz_offset_seconds = tz_offset_seconds;

    const int64_t size = c.detail.size;
    // The sub-operation is the detail's first byte.
    c.sub_op = c.detail.u8_at(0);
    // A detail shorter than 4 bytes leaves the parameter area at its end, with no bytes in it.
    c.details_io_offset = size < 4 ? size : 4;
    c.details_io_size = 5 * c.pvoid_size + 20;

    // The path info word follows the nominal parameter area, clamped to the detail's size.
    const int64_t info_at = c.details_io_offset + c.details_io_size < size
                                ? c.details_io_offset + c.details_io_size
                                : size;
    if (c.detail.has_at(info_at, 2)) {
        const uint16_t info = c.detail.u16_at(info_at);
        c.path_is_ascii = info_is_ascii(info);
        c.path_count = info_count(info);
        // The characters start 4 bytes after the info word. Example: 4-byte pointers, a 60-byte
        // detail and 10 one-byte characters give info at 44, start at 48 and after_path at 58.
        const int64_t start = info_at + 4;
        c.path_start_pos = start < size ? start : size;
        // A path that runs past the detail leaves after_path_pos at the detail's end, so field
        // reads after it find nothing to read.
        const int64_t after = c.path_start_pos + info_byte_length(info);
        c.after_path_pos = after < size ? after : size;
    } else {
        c.path_is_ascii = false;
        c.path_count = 0;
        c.path_start_pos = size;
        c.after_path_pos = size;
    }

    // The first matching row wins; an operation without a row writes no members.
    for (const FsOpEntry& row : fs_handlers) {
        if (row.operation != c.operation) continue;
        if (row.sub_op != -1 && row.sub_op != c.sub_op) continue;
        row.handler(c, jb);
        break;
    }
}
