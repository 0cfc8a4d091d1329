/*
 * Decodes network and profiling details into a JsonBuilder. A network detail gives its length
 * field, then, from byte 44, alternating zero-terminated UTF-16 keys and values. Values made only
 * of digits become numbers, and some keys are dropped for accept and connect operations. A
 * profiling detail is four 64-bit counters written as text.
 */
#include "pml_detail_network.h"

#include "pml_detail_common.h"

namespace {

// Network detail layout.
constexpr int32_t NET_MIN_SIZE = 8;
constexpr int32_t NET_LENGTH = 4;
constexpr int32_t KV_OFFSET = 44;
constexpr int32_t NET_MIN_PAIR_SIZE = 46;
constexpr uint16_t NET_OP_ACCEPT = 4;
constexpr uint16_t NET_OP_CONNECT = 5;

// Profiling detail layout.
constexpr int32_t PROF_SIZE = 32;

// Byte length of a zero-terminated UTF-16 run at p, at most `limit` bytes
// rounded down to whole units.
int32_t unit_run_bytes(const uint8_t* p, int32_t limit) {
    // The limit is rounded down to even so a two-byte read never passes it. Without a terminator,
    // the whole even span is returned: limit 7 scans at most 6 bytes.
    const int32_t even = limit & ~1;
    int32_t k = 0;
    while (k < even && rd_u16(p + k) != 0) k += 2;
    return k;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool suppressed_on_connect(const std::string& key) {
    return key == "sndwinscale" || key == "seqnum" || key == "connid";
}

}  // namespace

void extract_network_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation) {
    if (detail_size < NET_MIN_SIZE) return;
    jb.add_uint("Length", rd_u32(detail_data + NET_LENGTH));
    // Pairs are read only when the detail is at least 46 bytes long.
    if (detail_size < NET_MIN_PAIR_SIZE) return;

    const bool connect_like = operation == NET_OP_ACCEPT || operation == NET_OP_CONNECT;
    int32_t p = KV_OFFSET;
    int32_t r = detail_size - KV_OFFSET;
    // More than one byte left means a whole UTF-16 unit remains.
    while (r > 1) {
        const int32_t k = unit_run_bytes(detail_data + p, r);
        // An empty key ends the list.
        if (k == 0) break;
        const std::string key = utf16le_to_utf8(detail_data + p, k / 2);
        // Skips the key and its two-byte terminator. If there was no terminator, r drops to 1 or
        // below and the next check stops the loop.
        p += k + 2;
        r -= k + 2;
        if (r <= 1) break;
        const int32_t v = unit_run_bytes(detail_data + p, r);
        const std::string value = utf16le_to_utf8(detail_data + p, v / 2);
        p += v + 2;
        r -= v + 2;
        if (connect_like && suppressed_on_connect(key)) continue;
        // Digit-only values are read as decimal, so "007" is written as 7.
        if (all_digits(value)) {
            uint64_t n = 0;
            for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
            jb.add_uint_escaped_key(key, n);
        } else {
            jb.add_str_escaped_key(key, value);
        }
    }
}

// Needs all 32 bytes: user and kernel ticks, working set, then private bytes. Ticks are shown as
// seconds, so 15000000 becomes "1.5000000 seconds". Private Bytes is written before Working Set.
void extract_profiling_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size) {
    if (detail_size < PROF_SIZE) return;
    DetailReader dr(detail_data, detail_size);
    const uint64_t user_ticks = dr.u64();
    const uint64_t kernel_ticks = dr.u64();
    const uint64_t working_set = dr.u64();
    const uint64_t private_bytes = dr.u64();
    jb.add_str("User Time", format_profiling_ticks(user_ticks));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel_ticks));
    jb.add_str("Private Bytes", std::to_string(private_bytes));
    jb.add_str("Working Set", std::to_string(working_set));
}
