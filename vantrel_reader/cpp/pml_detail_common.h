// Shared machinery of detail decoding: the bounded cursor over detail
// bytes, the flat JSON object writer, time formatters and the dispatcher.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pml_utils.h"

// Cursor over one detail area. Reads past the end return 0 and leave the
// position unchanged, so decoders need no bounds tests of their own for
// fixed-width fields.
struct DetailReader {
    const uint8_t* data;
    int32_t size;
    int32_t pos;

    DetailReader(const uint8_t* d, int32_t s) : data(d), size(s < 0 ? 0 : s), pos(0) {}

    bool has(int64_t n) const { return n >= 0 && n <= static_cast<int64_t>(size) - pos; }
    void skip(int64_t n) {
        if (n <= 0) return;
        pos = has(n) ? static_cast<int32_t>(pos + n) : size;
    }
    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() { return take<uint16_t>(rd_u16); }
    uint32_t u32() { return take<uint32_t>(rd_u32); }
    uint64_t u64() { return take<uint64_t>(rd_u64); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    void read_path_info(uint16_t& info) { info = u16(); }

private:
    template <typename T, typename F>
    T take(F load) {
        if (!has(sizeof(T))) return 0;
        T v = load(data + pos);
        pos += static_cast<int32_t>(sizeof(T));
        return v;
    }
};

// Writes one flat JSON object: {"key": "text", "key": 123}. Members are
// written straight into one growing buffer: a detail has a dozen of them,
// and rows are rendered by the million.
class JsonBuilder {
public:
    // Writes into `storage`, whose size (not only its capacity) is kept
    // from one object to the next: the object is its first length() bytes
    // once finished, and the bytes after it are left as they are.
    explicit JsonBuilder(std::string& storage) : buf_(storage) {
        if (buf_.size() < INITIAL_BYTES) buf_.resize(INITIAL_BYTES);
        buf_[0] = '{';
        len_ = 1;
    }
    // Keys are literals, whose lengths the compiler knows.
    void add_str(std::string_view key, const std::string& val);
    void add_uint(std::string_view key, uint64_t val);
    void add_hex(std::string_view key, uint64_t val);
    void add_bool_str(std::string_view key, bool val);
    // Member whose key comes from the capture: the key is escaped too.
    void add_str_escaped_key(const std::string& key, const std::string& val);
    void add_uint_escaped_key(const std::string& key, uint64_t val);
    int32_t count() const { return count_; }
    // Closes the object and returns its length; the builder is spent.
    size_t finish() {
        put('}');
        return len_;
    }

private:
    static constexpr size_t INITIAL_BYTES = 256;
    // Room for n more bytes at the end of what is written.
    char* room(size_t n) {
        if (n > buf_.size() - len_) grow(n);
        return &buf_[len_];
    }
    void grow(size_t n);
    void put(const char* s, size_t n) {
        std::memcpy(room(n), s, n);
        len_ += n;
    }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void key(std::string_view key);
    void escaped_key(const std::string& key);
    void escape(const char* s, size_t n);
    void quoted(const std::string& val);  // "val", escaped
    void number(uint64_t val);
    std::string& buf_;  // the object so far: its first len_ bytes
    size_t len_ = 0;
    int32_t count_ = 0;
};

// Counted string: bit 15 of its info word marks single-byte characters,
// bits 0-14 hold the character count.
constexpr uint16_t PATH_INFO_ASCII = 0x8000;
constexpr uint16_t PATH_INFO_COUNT_MASK = 0x7FFF;
inline bool info_is_ascii(uint16_t info) { return (info & PATH_INFO_ASCII) != 0; }
inline int32_t info_count(uint16_t info) { return info & PATH_INFO_COUNT_MASK; }
inline int32_t info_byte_length(uint16_t info) {
    return info_is_ascii(info) ? info_count(info) : 2 * info_count(info);
}

// Decodes a counted string at data[offset]; empty when it does not fit in
// max_bytes. Trailing zero characters are dropped.
std::string read_pml_string(const uint8_t* data, int32_t offset, int32_t max_bytes, bool is_ascii,
                            int32_t char_count);
// The same, replacing the content of `out` (whose capacity is reused).
void read_pml_string_into(std::string& out, const uint8_t* data, int32_t offset,
                          int32_t max_bytes, bool is_ascii, int32_t char_count);
// Reads the counted string described by `info` where the cursor stands and
// moves past it; returns false (cursor unchanged) when it does not fit.
bool read_counted_string(DetailReader& r, uint16_t info, std::string& out);

constexpr uint64_t FT_TO_UNIX_OFFSET_100NS = 116444736000000000ULL;

// FILETIME as local "M/D/YYYY h:MM:SS AM"; "n/a" for 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int32_t tz_offset_seconds, bool allow_epoch);
std::string format_cpu_ticks(uint64_t ticks);        // "1.2345678"
std::string format_profiling_ticks(uint64_t ticks);  // "1.2345678 seconds"

// Locates the detail and extra detail areas of one event and decodes them
// by event class; "{}" when there is nothing to decode. The _into form
// writes the object at the start of `storage` (see JsonBuilder) and
// returns its length.
size_t extract_detail_json_into(std::string& storage, const uint8_t* buf, int64_t buf_len,
                                int64_t event_offset, uint32_t event_class, uint16_t operation,
                                uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size,
                                int32_t pvoid_size, int32_t tz_offset_seconds);
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size,
                                int32_t pvoid_size, int32_t tz_offset_seconds);

// The extra detail area of an event, if present and inside the capture.
struct ExtraArea {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t buf_avail = -1;  // bytes from data to the end of the capture
};
ExtraArea locate_extra_area(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint32_t extra_det_off);
