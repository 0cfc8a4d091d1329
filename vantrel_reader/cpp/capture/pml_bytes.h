// Bounded reads of capture bytes: unaligned little-endian loads, the range
// test every read passes first, and one cursor type for every region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Unaligned little-endian loads. Callers test bounds first.
inline uint16_t rd_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t rd_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Copies n bytes, most often a short text: up to 32 bytes in two moves of a
// fixed size that may overlap, without calling memcpy.
inline void copy_short(void* to_, const void* from_, size_t n) {
    auto* to = static_cast<uint8_t*>(to_);
    const auto* from = static_cast<const uint8_t*>(from_);
    if (n >= 16) {
        if (n > 32) return (void)std::memcpy(to, from, n);
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// True when [off, off + len) lies inside a buffer of `size` bytes. Safe for
// any signed inputs: no addition can overflow, and a negative offset or
// length, read as unsigned, exceeds any size that is not negative.
inline bool range_ok(int64_t off, int64_t len, int64_t size) {
    return size >= 0 && static_cast<uint64_t>(off) <= static_cast<uint64_t>(size) &&
           static_cast<uint64_t>(len) <= static_cast<uint64_t>(size - off);
}

// A cursor over one region of the capture (a table, a detail or extra
// area). Reads past the end return 0 and leave the position unchanged, so
// decoders need no bounds tests of their own for fixed-width fields; the
// *_at reads look at an offset without moving.
struct ByteReader {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int64_t pos = 0;

    ByteReader() = default;
    ByteReader(const uint8_t* d, int64_t s) : data(d), size(d == nullptr || s < 0 ? 0 : s) {}

    // True when n more bytes lie ahead of the cursor.
    bool has(int64_t n) const { return n >= 0 && n <= size - pos; }
    // True when [off, off + len) lies inside the region.
    bool has_at(int64_t off, int64_t len) const { return range_ok(off, len, size); }
    int64_t remaining() const { return size - pos; }
    const uint8_t* here() const { return data + pos; }
    // Moves n bytes on, or to the end when fewer remain.
    void skip(int64_t n) {
        if (n <= 0) return;
        pos = has(n) ? pos + n : size;
    }

    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() { return take<uint16_t>(rd_u16); }
    uint32_t u32() { return take<uint32_t>(rd_u32); }
    uint64_t u64() { return take<uint64_t>(rd_u64); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    // A pointer-sized value: 8 bytes in a 64-bit capture, else 4.
    uint64_t ptr(int pointer_size) { return pointer_size == 8 ? u64() : u32(); }

    uint8_t u8_at(int64_t off) const { return has_at(off, 1) ? data[off] : 0; }
    uint16_t u16_at(int64_t off) const { return has_at(off, 2) ? rd_u16(data + off) : 0; }
    uint32_t u32_at(int64_t off) const { return has_at(off, 4) ? rd_u32(data + off) : 0; }
    uint64_t u64_at(int64_t off) const { return has_at(off, 8) ? rd_u64(data + off) : 0; }
    uint64_t ptr_at(int64_t off, int pointer_size) const {
        return pointer_size == 8 ? u64_at(off) : u32_at(off);
    }

private:
    template <typename T, typename F>
    T take(F load) {
        if (!has(sizeof(T))) return 0;
        T v = load(data + pos);
        pos += static_cast<int64_t>(sizeof(T));
        return v;
    }
};
