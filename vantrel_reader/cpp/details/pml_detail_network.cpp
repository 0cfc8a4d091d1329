/*
 * Formats a network event's detail bytes as a "source:port -> destination:port" path, using
 * optional hostname and port-name tables before falling back to numeric forms. NetworkPaths caches
 * those paths in a hashed slot table, so repeated endpoints skip the formatting. network_detail
 * adds the Length and the trailing UTF-16 key/value pairs to a JsonBuilder, and profiling_detail
 * adds four timing and memory members.
 */
#include "details/pml_detail_network.h"

#include <cstdio>
#include <cstring>

#include "details/pml_detail_common.h"
#include "events/pml_operations.h"
#include "capture/pml_utils.h"

namespace {

// Network detail layout: flags at 0 (bit 1: source is IPv4, bit 2:
// destination is IPv4, NET_FLAG_TCP), the length at 4, the 16-byte source
// and destination addresses at 8 and 24, their ports at 40 and 42, then
// zero-terminated UTF-16 key/value pairs from 44.
constexpr int64_t NET_FLAGS = 0;
constexpr uint16_t NET_FLAG_SRC_IPV4 = 1;
constexpr uint16_t NET_FLAG_DST_IPV4 = 2;
constexpr int64_t NET_LENGTH = 4;
constexpr int64_t NET_SRC_IP = 8;
constexpr int64_t NET_DST_IP = 24;
constexpr int64_t NET_SRC_PORT = 40;
constexpr int64_t NET_DST_PORT = 42;
// Both addresses and both ports end at 44 (42 + 2), so no path is formed from a shorter detail.
constexpr int64_t NET_ENDPOINTS_SIZE = 44;
constexpr int64_t NET_MIN_SIZE = 8;
constexpr int64_t KV_OFFSET = 44;
// The pairs start at 44, so at least one UTF-16 unit (46 bytes) is needed before any key can be
// read.
constexpr int64_t NET_MIN_PAIR_SIZE = 46;
// An IPv4 address uses only the first four of its 16 bytes.
constexpr int64_t NET_ADDRESS_SIZE = 16;

// Profiling detail layout.
constexpr int64_t PROF_SIZE = 32;

void append_ipv4(std::string& out, const uint8_t* raw) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", raw[0], raw[1], raw[2], raw[3]);
    out += text;
}

// Writes eight groups of two bytes as four lowercase hex digits each, without zero compression: 39
// characters plus the terminator fit in 48.
void append_ipv6(std::string& out, const uint8_t* raw) {
    char text[48];
    int n = 0;
    for (int g = 0; g < 8; ++g)
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                           g ? ":%02x%02x" : "%02x%02x", raw[2 * g], raw[2 * g + 1]);
    out += text;
}

void append_host(std::string& out, const uint8_t* raw, bool ipv4, const HostnameTable* hosts) {
    if (hosts && !hosts->empty()) {
        // The key is all 16 raw bytes, even for an IPv4 address. An empty name falls through to
        // the numeric form.
        auto it = hosts->find(std::string(reinterpret_cast<const char*>(raw), NET_ADDRESS_SIZE));
        if (it != hosts->end() && !it->second.empty()) {
            out += it->second;
            return;
        }
    }
    if (ipv4)
        append_ipv4(out, raw);
    else
        append_ipv6(out, raw);
}

void append_port(std::string& out, uint16_t port, uint32_t tcp_bit, const PortTable* ports) {
    if (ports && !ports->empty()) {
        // The key is the port shifted left with the TCP bit in bit 0: port 443 is 887 over TCP and
        // 886 otherwise.
        auto it = ports->find((uint32_t{port} << 1) | tcp_bit);
        if (it != ports->end()) {
            out += it->second;
            return;
        }
    }
    out += std::to_string(port);
}

// Byte length of a zero-terminated UTF-16 run at p, at most `limit` bytes
// rounded down to whole units.
int64_t unit_run_bytes(const uint8_t* p, int64_t limit) {
    // A limit of 7 becomes 6, so a unit is only read when both of its bytes lie inside the limit.
    const int64_t even = limit & ~int64_t{1};
    int64_t k = 0;
    while (k < even && rd_u16(p + k) != 0) k += 2;
    return k;
}

bool all_digits(const std::string& s) {
    // An empty value is not digits, so it is added as a string.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool suppressed_on_connect(const std::string& key) {
    return key == "sndwinscale" || key == "seqnum" || key == "connid";
}

}  // namespace

void network_path(std::string& out, const ByteReader& detail, const HostnameTable* hosts,
                  const PortTable* ports) {
    // A detail shorter than 44 bytes leaves `out` empty.
    out.clear();
    if (detail.size < NET_ENDPOINTS_SIZE) return;
    const uint16_t flags = detail.u16_at(NET_FLAGS);
    const uint32_t tcp_bit = (flags & NET_FLAG_TCP) ? 1 : 0;
    append_host(out, detail.data + NET_SRC_IP, flags & NET_FLAG_SRC_IPV4, hosts);
    out += ':';
    append_port(out, detail.u16_at(NET_SRC_PORT), tcp_bit, ports);
    out += " -> ";
    append_host(out, detail.data + NET_DST_IP, flags & NET_FLAG_DST_IPV4, hosts);
    out += ':';
    append_port(out, detail.u16_at(NET_DST_PORT), tcp_bit, ports);
}

const std::string& NetworkPaths::path(const ByteReader& detail) {
    // The endpoints are the 36 contiguous bytes from 8 through 43: both addresses, then both
    // ports.
    static_assert(NET_SRC_IP + ENDPOINTS_SIZE == NET_ENDPOINTS_SIZE, "addresses, then ports");
    // Short details are not cached. The returned reference stays valid only until the next call.
    if (detail.size < NET_ENDPOINTS_SIZE) {
        network_path(short_, detail, hosts_, ports_);
        return short_;
    }
    const uint16_t flags = detail.u16_at(NET_FLAGS);
    const uint8_t* endpoints = detail.data + NET_SRC_IP;
    // Each 8-byte address half gets its own multiplier, and the 32-bit read at 40 covers both
    // ports. The multiplication at 158 moves the mix into the top SLOT_BITS, which pick the slot.
    uint64_t h = detail.u64_at(NET_SRC_IP) ^ detail.u64_at(NET_SRC_IP + 8) * 3 ^
                 detail.u64_at(NET_DST_IP) * 5 ^ detail.u64_at(NET_DST_IP + 8) * 7 ^
                 uint64_t{detail.u32_at(NET_SRC_PORT)} * 11 ^ flags;
    h *= 0x9E3779B97F4A7C15ull;
    // Each slot holds one entry, so a colliding endpoint set overwrites it. Callers must copy the
    // returned path before the next call.
    Slot& slot = slots_[h >> (64 - SLOT_BITS)];
    // The flags are compared too, because identical bytes format differently as IPv4 or IPv6 and
    // as TCP or not.
    if (slot.used && slot.flags == flags &&
        std::memcmp(slot.endpoints.data(), endpoints, ENDPOINTS_SIZE) == 0)
        return slot.path;
    network_path(slot.path, detail, hosts_, ports_);
    slot.used = true;
    slot.flags = flags;
    std::memcpy(slot.endpoints.data(), endpoints, ENDPOINTS_SIZE);
    return slot.path;
}

void network_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail) {
    if (detail.size < NET_MIN_SIZE) return;
    jb.add_uint("Length", detail.u32_at(NET_LENGTH));
    if (detail.size < NET_MIN_PAIR_SIZE) return;

    const bool connect_like = e.operation() == net_op::ACCEPT || e.operation() == net_op::CONNECT;
    const uint8_t* d = detail.data;
    int64_t p = KV_OFFSET;
    int64_t r = detail.size - KV_OFFSET;
    // A pair needs at least one whole unit left.
    while (r > 1) {
        const int64_t k = unit_run_bytes(d + p, r);
        // An empty key ends the list.
        if (k == 0) break;
        const std::string key = utf16le_to_utf8(d + p, static_cast<int>(k / 2));
        // Skips the key and its terminator. An unterminated key leaves `r` at 1 or below, which
        // stops the loop.
        p += k + 2;
        r -= k + 2;
        if (r <= 1) break;
        const int64_t v = unit_run_bytes(d + p, r);
        const uint8_t* value_at = d + p;
        p += v + 2;
        r -= v + 2;
        // Skipped pairs are passed over only after `p` has advanced, so the following pairs stay
        // aligned.
        if (connect_like && suppressed_on_connect(key)) continue;
        // A filter looking for another member needs no value.
        if (!jb.wants(key)) continue;
        const std::string value = utf16le_to_utf8(value_at, static_cast<int>(v / 2));
        // Digit-only values become numbers: "0080" is added as 80.
        if (all_digits(value)) {
            uint64_t n = 0;
            for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
            jb.add_uint_escaped_key(key, n);
        } else {
            jb.add_str_escaped_key(key, value);
        }
    }
}

bool profiling_may_show(std::string_view member) {
    return names_include("User Time|Kernel Time|Private Bytes|Working Set", member);
}

void profiling_detail(JsonBuilder& jb, const ByteReader& detail) {
    // The four 8-byte counts are stored as user ticks, kernel ticks, working set, then private
    // bytes. A shorter detail adds nothing.
    if (detail.size < PROF_SIZE) return;
    ByteReader dr(detail.data, detail.size);
    const uint64_t user_ticks = dr.u64();
    const uint64_t kernel_ticks = dr.u64();
    const uint64_t working_set = dr.u64();
    const uint64_t private_bytes = dr.u64();
    jb.add_str("User Time", format_profiling_ticks(user_ticks));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel_ticks));
    // Private Bytes is added before Working Set, the reverse of their stored order.
    jb.add_str("Private Bytes", std::to_string(private_bytes));
    jb.add_str("Working Set", std::to_string(working_set));
}
