/*
 * Turns raw flag words, enum codes and SIDs from event details into display text. Bit masks run
 * through combine_masks over MaskName tables. fits_flag_text checks each table at compile time, so
 * every name fits a FlagText and can be written without JSON escaping. Small enum codes index
 * fixed name arrays, and out-of-range codes get either null or a placeholder text. format_sid_name
 * parses a binary SID into a well-known account name, or else into its
 * S-revision-authority-subauthorities text form.
 */
#include "details/pml_enums.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "capture/pml_utils.h"

namespace {

struct MaskName {
    uint32_t val;
    const char* name;
};

struct BitLetter {
    uint32_t bit;
    char letter;  // '\0': the bit has no letter
};

struct BitName8 {
    uint8_t bit;
    const char* name;
};

// The text is formatted into a FlagText and then copied into a std::string.
std::string hex_text(const char* fmt, uint32_t v) {
    return std::string(FlagText::format(fmt, v).view());
}

// Whether `name` has no byte that JSON escapes.
constexpr bool plain_name(const char* name) {
    // Bytes below 0x20, the double quote and the backslash are the bytes JSON escapes.
    for (const char* c = name; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == '"' || *c == '\\') return false;
    return true;
}

// Whether no name of `names` has a byte that JSON escapes.
template <size_t N>
constexpr bool plain_names(const char* const (&names)[N]) {
    for (const char* name : names)
        if (!plain_name(name)) return false;
    return true;
}

// Whether every row of `tbl` has bits and a name without a byte that JSON
// escapes, and every name joined by ", " fits a FlagText: combine_masks and
// the detail writer rely on these.
template <size_t N>
constexpr bool fits_flag_text(const MaskName (&tbl)[N]) {
    size_t n = 0;
    for (const MaskName& row : tbl) {
        // A row without bits would match every mask. The extra 2 counts the ", " separator, and
        // summing over all rows covers the case where every row matches.
        if (row.val == 0 || !plain_name(row.name)) return false;
        n += std::char_traits<char>::length(row.name) + 2;
    }
    return n <= FlagText::CAPACITY;
}

// Names of the rows whose bits are all still set in `remaining`, joined by
// ", ". With `clear`, matched bits are removed so that a composite row
// placed first absorbs the single-bit rows after it.
template <size_t N>
FlagText combine_masks(const MaskName (&tbl)[N], uint32_t& remaining, bool clear) {
    FlagText out;
    for (const MaskName& row : tbl) {
        // Stopping early is only correct because fits_flag_text rejects rows with zero bits, so no
        // further row could match.
        if (remaining == 0) break;  // no row is without bits
        // A row matches only when every one of its bits is still set, not just some of them.
        if ((remaining & row.val) != row.val) continue;
        out.add_name(row.name);
        if (clear) remaining &= ~row.val;
    }
    return out;
}

}  // namespace

FlagText format_file_desired_access(uint32_t mask) {
    static constexpr MaskName exact[] = {
        {0x1F01FF, "All Access"},
        {0xC0000000, "Generic Read/Write"},
        {0x12019F, "Generic Read/Write"},
        {0x80120116, "Generic Read/Write"},
        {0x40120089, "Generic Read/Write"},
        {0xA0000000, "Generic Read/Execute"},
        {0x1200A9, "Generic Read/Execute"},
        {0x80000000, "Generic Read"},
        {0x120089, "Generic Read"},
        {0x40000000, "Generic Write"},
        {0x120116, "Generic Write"},
        {0x20000000, "Generic Execute"},
        {0x1200A0, "Generic Execute"},
        {0x10000000, "Generic All"},
    };
    static_assert(fits_flag_text(exact), "a row without bits, or a text that may not fit");
    // The exact pass comes first because combine_masks would name 0x1F01FF differently. That mask
    // contains 0x12019F, so the table below would match "Generic Read/Write" first and clear those
    // bits before reaching "All Access".
    for (const MaskName& row : exact)
        if (row.val == mask) return FlagText(row.name);

    static constexpr MaskName tbl[] = {
        {0xC0000000, "Generic Read/Write"},
        {0x12019F, "Generic Read/Write"},
        {0x80120116, "Generic Read/Write"},
        {0x40120089, "Generic Read/Write"},
        {0xA0000000, "Generic Read/Execute"},
        {0x1200A9, "Generic Read/Execute"},
        {0x80000000, "Generic Read"},
        {0x40000000, "Generic Write"},
        {0x20000000, "Generic Execute"},
        {0x10000000, "Generic All"},
        {0x2000000, "Maximum Allowed"},
        {0x1000000, "Access System Security"},
        {0x1F01FF, "All Access"},
        {0x120116, "Generic Write"},
        {0x120089, "Generic Read"},
        {0x1200A0, "Generic Execute"},
        {0x1, "Read Data/List Directory"},
        {0x2, "Write Data/Add File"},
        {0x4, "Append Data/Add Subdirectory/Create Pipe Instance"},
        {0x8, "Read EA"},
        {0x10, "Write EA"},
        {0x20, "Execute/Traverse"},
        {0x40, "Delete Child"},
        {0x80, "Read Attributes"},
        {0x100, "Write Attributes"},
        {0x10000, "Delete"},
        {0x20000, "Read Control"},
        {0x40000, "Write DAC"},
        {0x80000, "Write Owner"},
        {0x100000, "Synchronize"},
    };
    static_assert(fits_flag_text(tbl), "a row without bits, or a text that may not fit");
    uint32_t remaining = mask;
    // Example: 0x12008B has no exact row. The 0x120089 row matches, giving "Generic Read" and
    // leaving 0x2, which then matches "Write Data/Add File". The result is "Generic Read, Write
    // Data/Add File".
    FlagText out = combine_masks(tbl, remaining, true);
    // Only a mask with no named bit gets here, e.g. 0 gives "None 0x0". Once any row has matched,
    // bits that no row names are left out of the text.
    if (out.empty()) out = FlagText::format("None 0x%x", mask);
    return out;
}

FlagText get_reg_access_mask_string(uint32_t mask) {
    // Generic rights stand for sets of registry rights; they stay set but
    // no row names them.
    uint32_t m = mask;
    // Example: 0x80000000 widens to 0x80020019. The "Read" row (0x20019) then matches, and since
    // no row holds the generic bit the result is just "Read".
    if (m & 0x80000000u) m |= 0x20019;
    if (m & 0x40000000u) m |= 0x20006;
    if (m & 0x20000000u) m |= 0x20019;
    if (m & 0x10000000u) m |= 0xF003F;

    // Composite rows come before the single bits they contain. For example, 0x2001F yields only
    // "Read/Write" rather than "Read, Write" plus single rights, and 0x300 yields "WOW64_Res"
    // rather than both WOW64 key names.
    static constexpr MaskName tbl[] = {
        {0xF003F, "All Access"},
        {0x2001F, "Read/Write"},
        {0x20019, "Read"},
        {0x20006, "Write"},
        {0x1, "Query Value"},
        {0x2, "Set Value"},
        {0x4, "Create Sub Key"},
        {0x8, "Enumerate Sub Keys"},
        {0x10, "Notify"},
        {0x20, "Create Link"},
        {0x300, "WOW64_Res"},
        {0x200, "WOW64_32Key"},
        {0x100, "WOW64_64Key"},
        {0x10000, "Delete"},
        {0x20000, "Read Control"},
        {0x40000, "Write DAC"},
        {0x80000, "Write Owner"},
        {0x100000, "Synchronize"},
        {0x1000000, "Access System Security"},
        {0x2000000, "Maximum Allowed"},
    };
    static_assert(fits_flag_text(tbl), "a row without bits, or a text that may not fit");
    // combine_masks clears matched bits from `m`, so the widened value is kept here for the
    // fallback text. For example, 0x400 gives "None 0x400".
    const uint32_t widened = m;
    FlagText out = combine_masks(tbl, m, true);
    if (out.empty()) out = FlagText::format("None 0x%x", widened);
    return out;
}

FlagText format_file_options(uint32_t opts) {
    static constexpr MaskName tbl[] = {
        {0x1, "Directory"},
        {0x2, "Write Through"},
        {0x4, "Sequential Access"},
        {0x8, "No Buffering"},
        {0x10, "Synchronous IO Alert"},
        {0x20, "Synchronous IO Non-Alert"},
        {0x40, "Non-Directory File"},
        {0x80, "Create Tree Connection"},
        {0x100, "Complete If Oplocked"},
        {0x200, "No EA Knowledge"},
        {0x400, "Open for Recovery"},
        {0x800, "Random Access"},
        {0x1000, "Delete On Close"},
        {0x2000, "Open By ID"},
        {0x4000, "Open For Backup"},
        {0x8000, "No Compression"},
        {0x100000, "Reserve OpFilter"},
        {0x200000, "Open Reparse Point"},
        {0x400000, "Open No Recall"},
        {0x800000, "Open For Free Space Query"},
        {0x10000, "Open Requiring Oplock"},
        {0x20000, "Disallow Exclusive"},
    };
    static_assert(fits_flag_text(tbl), "a row without bits, or a text that may not fit");
    uint32_t remaining = opts;
    FlagText out = combine_masks(tbl, remaining, true);
    // Zero options give an empty text. Nonzero options with no named bit, e.g. 0x1000000, are
    // shown in hex.
    if (out.empty() && opts != 0) out = FlagText::format("0x%x", opts);
    return out;
}

FlagText get_io_flags_string(uint32_t flags) {
    static constexpr MaskName tbl[] = {
        {0x1, "Non-cached"},
        {0x2, "Paging I/O"},
        {0x40, "Synchronous Paging I/O"},
        {0x400000, "Write Through"},
    };
    static_assert(fits_flag_text(tbl), "a row without bits, or a text that may not fit");
    uint32_t remaining = flags;
    // Without clearing, each single-bit row is tested on its own. A word with none of these bits,
    // including 0, gives an empty text.
    return combine_masks(tbl, remaining, false);
}

FlagText format_file_share_mode(uint32_t mode) {
    // Bits outside the three named ones alone, e.g. 0x8, fall through to the hex text below.
    if (mode == 0) return FlagText("None");
    static constexpr MaskName tbl[] = {{0x1, "Read"}, {0x2, "Write"}, {0x4, "Delete"}};
    static_assert(fits_flag_text(tbl), "a row without bits, or a text that may not fit");
    uint32_t remaining = mode;
    FlagText out = combine_masks(tbl, remaining, false);
    if (out.empty()) out = FlagText::format("0x%x", mode);
    return out;
}

FlagText format_file_attributes(uint32_t attr) {
    if (attr == 0) return FlagText("n/a");
    static constexpr BitLetter tbl[] = {
        {0x1, 'R'},    {0x2, 'H'},    {0x4, 'S'},    {0x8, '\0'},
        {0x10, 'D'},   {0x20, 'A'},   {0x40, 'T'},   {0x80, '\0'},
        {0x100, '\0'}, {0x200, '\0'}, {0x400, '\0'}, {0x800, 'C'},
        {0x1000, 'O'}, {0x2000, '\0'}, {0x4000, 'E'}, {0x8000, '\0'},
    };
    FlagText out;
    // Letters follow bit order, so 0x21 gives "RA". Bits whose letter is '\0' get no letter here;
    // some of them are named by the suffixes below.
    for (const BitLetter& row : tbl)
        if ((attr & row.bit) && row.letter != '\0') out.push(row.letter);
    static constexpr MaskName suffixes[] = {
        {0x80, "N"}, {0x2000, "NCI"}, {0x200, "SF"}, {0x400, "RP"}};
    static_assert(fits_flag_text(suffixes), "a row without bits, or a text that may not fit");
    // Suffixes are appended after all letters and in table order, so 0x2020 gives "ANCI". Bits
    // named nowhere, e.g. 0x100 alone, end in hex: "0x100".
    for (const MaskName& row : suffixes)
        if (attr & row.val) out.append(row.name);
    if (out.empty()) out = FlagText::format("0x%x", attr);
    return out;
}

std::string format_section_page_protection(uint32_t prot_info) {
    static const BitName8 tbl[] = {
        {0x10, "PAGE_EXECUTE"},
        {0x20, "PAGE_EXECUTE_READ"},
        {0x40, "PAGE_EXECUTE_READWRITE"},
        {0x80, "PAGE_EXECUTE_WRITECOPY"},
    };
    static const BitName8 non_tbl[] = {
        {0x1, "PAGE_NOACCESS"},
        {0x2, "PAGE_READONLY"},
        {0x4, "PAGE_READWRITE"},
        {0x8, "PAGE_WRITECOPY"},
    };
    // The high nibble holds the execute forms, and the lowest set bit picks the name, so 0x30
    // gives "PAGE_EXECUTE". The low nibble must equal one value exactly: 0x3 matches no row and is
    // shown as "0x003".
    const uint32_t exec_part = prot_info & 0xF0;
    const uint32_t plain_part = prot_info & 0x0F;
    const char* name = nullptr;
    if (exec_part != 0) {
        for (const BitName8& row : tbl) {
            if (exec_part & row.bit) {
                name = row.name;
                break;
            }
        }
    } else {
        for (const BitName8& row : non_tbl) {
            if (plain_part == row.bit) {
                name = row.name;
                break;
            }
        }
    }
    if (name == nullptr) return hex_text("0x%03x", prot_info & 0x3FF);
    std::string out = name;
    // Example: 0x204 gives "PAGE_READWRITE|PAGE_NOCACHE". The NOCACHE bit is only added after a
    // name was found.
    if (prot_info & 0x200) out += "|PAGE_NOCACHE";
    return out;
}

std::string format_sid_name(const uint8_t* sid, int32_t sid_len) {
    // The fixed header is 8 bytes: revision, sub-authority count, and a 6-byte authority. Shorter
    // or null input yields an empty text.
    if (sid == nullptr || sid_len < 8) return std::string();
    const uint8_t revision = sid[0];
    const uint32_t count = sid[1];
    // Each of the `count` sub-authorities takes 4 bytes after the header, so every one of them is
    // known to lie inside `sid_len`.
    if (int64_t{sid_len} < 8 + 4 * int64_t{count}) return std::string();

    uint64_t authority = 0;
    // The 6 authority bytes are read most significant first into a 48-bit value.
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    uint32_t sub[8] = {};
    // Only the first eight sub-authorities are copied into `sub`; the rest are read straight from
    // `sid` when the text is built.
    const uint32_t held = count < 8 ? count : 8;
    for (uint32_t i = 0; i < held; ++i) sub[i] = rd_u32(sid + 8 + 4 * i);

    // Well-known names need both the authority and the exact count. For example, authority 5 with
    // the single sub-authority 18 gives "NT AUTHORITY\SYSTEM", while the same authority with 32
    // and 544 gives "BUILTIN\Administrators".
    if (authority == 5 && count == 1) {
        switch (sub[0]) {
            case 2: return "NT AUTHORITY\\NETWORK";
            case 3: return "NT AUTHORITY\\BATCH";
            case 4: return "NT AUTHORITY\\INTERACTIVE";
            case 6: return "NT AUTHORITY\\SERVICE";
            case 7: return "NT AUTHORITY\\ANONYMOUS LOGON";
            case 10: return "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS";
            case 11: return "NT AUTHORITY\\Authenticated Users";
            case 13: return "NT AUTHORITY\\TERMINAL SERVER USER";
            case 14: return "NT AUTHORITY\\REMOTE INTERACTIVE LOGON";
            case 18: return "NT AUTHORITY\\SYSTEM";
            case 19: return "NT AUTHORITY\\LOCAL SERVICE";
            case 20: return "NT AUTHORITY\\NETWORK SERVICE";
            default: break;
        }
    } else if (authority == 5 && count == 2 && sub[0] == 32) {
        switch (sub[1]) {
            case 544: return "BUILTIN\\Administrators";
            case 545: return "BUILTIN\\Users";
            case 546: return "BUILTIN\\Guests";
            case 547: return "BUILTIN\\Power Users";
            case 548: return "BUILTIN\\Account Operators";
            case 549: return "BUILTIN\\Server Operators";
            case 550: return "BUILTIN\\Print Operators";
            case 551: return "BUILTIN\\Backup Operators";
            case 552: return "BUILTIN\\Replicators";
            case 554: return "BUILTIN\\Pre-Windows 2000 Compatible Access";
            case 555: return "BUILTIN\\Remote Desktop Users";
            case 556: return "BUILTIN\\Network Configuration Operators";
            default: break;
        }
    } else if (authority == 16 && count == 1) {
        switch (sub[0]) {
            case 0x1000: return "Mandatory Label\\Untrusted Mandatory Level";
            case 0x2000: return "Mandatory Label\\Low Mandatory Level";
            case 0x3000: return "Mandatory Label\\Medium Mandatory Level";
            case 0x4000: return "Mandatory Label\\High Mandatory Level";
            case 0x5000: return "Mandatory Label\\System Mandatory Level";
            case 0x7000: return "Mandatory Label\\Protected Process Mandatory Level";
            default: break;
        }
    }

    // Text form lists every declared sub-authority; all of their bytes were
    // checked above, so those beyond the eight held are read from the input.
    char tmp[32];
    // Holds "S-", a revision of up to 3 digits, "-" and a 48-bit authority of up to 15 digits,
    // which fits in 32 bytes. For example, revision 1 with authority 5 starts "S-1-5".
    std::snprintf(tmp, sizeof tmp, "S-%u-%" PRIu64, static_cast<unsigned>(revision), authority);
    std::string out = tmp;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = i < held ? sub[i] : rd_u32(sid + 8 + 4 * i);
        out += '-';
        out += std::to_string(v);
    }
    return out;
}

const char* fs_disposition_name(uint32_t d) {
    static constexpr const char* names[] = {"Supersede", "Open",      "Create",
                                            "OpenIf",    "Overwrite", "OverwriteIf"};
    static_assert(plain_names(names), "details write these names as they are");
    // Codes past the table give null, unlike fs_open_result_name, which returns a placeholder.
    return d < std::size(names) ? names[d] : nullptr;
}

const char* fs_open_result_name(uint32_t r) {
    static constexpr const char* names[] = {"Superseded",  "Opened", "Created",
                                            "Overwritten", "Exists", "DoesNotExist"};
    // The fallback text is checked along with the table, since callers write whatever this returns
    // without escaping.
    static_assert(plain_names(names) && plain_name("<unknown>"),
                  "details write these names as they are");
    return r < std::size(names) ? names[r] : "<unknown>";
}

const char* sync_type_name(uint32_t t) {
    static const char* const names[] = {"SyncTypeOther", "SyncTypeCreateSection",
                                        "SyncTypeCloseSection"};
    // Codes past the three names give null.
    return t < std::size(names) ? names[t] : nullptr;
}

const char* reg_type_name(uint32_t typ) {
    static const char* const names[] = {"REG_NONE",
                                        "REG_SZ",
                                        "REG_EXPAND_SZ",
                                        "REG_BINARY",
                                        "REG_DWORD",
                                        "REG_DWORD_BIG_ENDIAN",
                                        "REG_LINK",
                                        "REG_MULTI_SZ",
                                        "REG_RESOURCE_LIST",
                                        "REG_FULL_RESOURCE_DESCRIPTOR",
                                        "REG_RESOURCE_REQUIREMENTS_LIST",
                                        "REG_QWORD"};
    return typ < std::size(names) ? names[typ] : nullptr;
}

const char* reg_key_info_class_name(uint32_t cls) {
    static const char* const names[] = {"Basic", "Node",           "Full",       "Name",  "Cached",
                                        "Flags", "Virtualization", "HandleTags", "Trust", "Layer"};
    return cls < std::size(names) ? names[cls] : nullptr;
}

const char* reg_disposition_name(uint32_t d) {
    // Only codes 1 and 2 have names; any other code gives null.
    switch (d) {
        case 1: return "REG_CREATED_NEW_KEY";
        case 2: return "REG_OPENED_EXISTING_KEY";
        default: return nullptr;
    }
}

const char* reg_set_info_class_name(uint32_t c) {
    switch (c) {
        case 0: return "KeyWriteTimeInformation";
        case 1: return "KeyWow64FlagsInformation";
        case 5: return "KeySetHandleTagsInformation";
        // Unknown classes get a placeholder text instead of null, so callers always receive a
        // name.
        default: return "<Unknown>";
    }
}
