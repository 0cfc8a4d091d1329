// Shared machinery of detail decoding: the flat JSON object writer,
// counted strings and the time formatters.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "capture/pml_bytes.h"
#include "details/pml_flag_text.h"
#include "capture/pml_utils.h"

// Writes one flat JSON object: {"key": "text", "key": 123}. Members are
// written straight into one growing buffer: a detail has a dozen of them,
// and rows are rendered by the million.
class JsonBuilder {
public:
    // Writes into `storage`, whose size (not only its capacity) is kept
    // from one object to the next: the object is its first bytes, as many
    // as finish() returns, and the bytes after it are left as they are.
    explicit JsonBuilder(std::string& storage) : buf_(storage) {
        if (buf_.size() < INITIAL_BYTES) buf_.resize(INITIAL_BYTES);
        buf_[0] = '{';
        len_ = 1;
    }
    // A builder that writes no object but looks for one member: the value
    // of the first member named `member` (ASCII letter case folded), as the
    // object would show it unescaped, becomes the first finish() bytes of
    // `storage`. Filters on one member skip writing all the others.
    JsonBuilder(std::string& storage, std::string_view member)
        : buf_(storage), member_(member), probing_(true) {
        if (buf_.size() < INITIAL_BYTES) buf_.resize(INITIAL_BYTES);
    }
    // Keys are literals, whose lengths the compiler knows.
    void add_str(std::string_view key, std::string_view val);
    // A flag text holds no byte that JSON escapes: written as it is.
    void add_str(std::string_view key, const FlagText& val);
    void add_uint(std::string_view key, uint64_t val);
    void add_hex(std::string_view key, uint64_t val);
    void add_bool_str(std::string_view key, bool val);
    // Member whose key comes from the capture: the key is escaped too.
    void add_str_escaped_key(const std::string& key, std::string_view val);
    void add_uint_escaped_key(const std::string& key, uint64_t val);
    // A text member whose value make() formats only when it is written:
    // a filter looking for another member skips the formatting.
    template <class Make>
    void add_made(std::string_view key, Make&& make) {
        if (wants(key)) add_str(key, make());
    }
    // Whether a member named `key` is written: always when building the
    // object; when looking for a member, only the first one of its name.
    bool wants(std::string_view key) const;
    int32_t count() const { return count_; }
    // Closes the object and returns its length; the builder is spent.
    size_t finish() {
        if (!probing_) put('}');
        return len_;
    }
    // Looking for a member: whether it was found.
    bool found() const { return found_; }

private:
    static constexpr size_t INITIAL_BYTES = 256;
    // Room for n more bytes at the end of what is written.
    char* room(size_t n) {
        if (n > buf_.size() - len_) grow(n);
        return &buf_[len_];
    }
    void grow(size_t n);
    void put(const char* s, size_t n) {
        copy_short(room(n), s, n);
        len_ += n;
    }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void key(std::string_view key);
    void escaped_key(const std::string& key);
    void escape(const char* s, size_t n);
    void quoted(std::string_view val);  // "val", escaped
    void number(uint64_t val);
    // Looking for a member: true (and the member's value kept) when `key`
    // is the first one named like it.
    bool probe(std::string_view key);
    void keep(const char* s, size_t n) {
        len_ = 0;
        put(s, n);
    }
    std::string& buf_;  // the object so far: its first len_ bytes
    size_t len_ = 0;
    int32_t count_ = 0;
    std::string_view member_;
    bool probing_ = false;
    bool found_ = false;
};

// The member names an operation's detail can show, joined by '|'; "*"
// stands for names read from the capture, "#" for numbers (1, 2, ...).
// Tables of these let filters on one member skip the events that can
// never show it.
constexpr std::string_view ANY_MEMBER = "*";
constexpr std::string_view NUMBERED_MEMBERS = "#";
// Whether `names` holds `member` (ASCII letter case folded), "*", or "#"
// for a member named by digits.
bool names_include(std::string_view names, std::string_view member);

// Counted string: bit 15 of its info word marks single-byte characters,
// bits 0-14 hold the character count.
constexpr uint16_t PATH_INFO_ASCII = 0x8000;
constexpr uint16_t PATH_INFO_COUNT_MASK = 0x7FFF;
inline bool info_is_ascii(uint16_t info) { return (info & PATH_INFO_ASCII) != 0; }
inline int32_t info_count(uint16_t info) { return info & PATH_INFO_COUNT_MASK; }
inline int32_t info_byte_length(uint16_t info) {
    return info_is_ascii(info) ? info_count(info) : 2 * info_count(info);
}

// The characters read_pml_string_into decodes, as stored: none when they
// do not lie inside the region. Inline: text scans locate a path with it
// for every event.
inline StoredText stored_pml_string(const ByteReader& r, int64_t at, bool is_ascii,
                                    int32_t char_count) {
    if (char_count <= 0 || r.data == nullptr) return {};
    const int64_t bytes = is_ascii ? int64_t{char_count} : 2 * int64_t{char_count};
    if (!r.has_at(at, bytes)) return {};
    return {r.data + at, char_count, is_ascii};
}
// Decodes `char_count` characters at offset `at` of the region, replacing
// the content of `out` (whose capacity is reused); empty when they do not
// lie inside it. Trailing zero characters are dropped.
void read_pml_string_into(std::string& out, const ByteReader& r, int64_t at, bool is_ascii,
                          int32_t char_count);
// The counted string whose info word is at `info_at` and whose characters
// are at `chars_at`; empty when either does not lie inside the region.
void counted_string_at(std::string& out, const ByteReader& r, int64_t info_at, int64_t chars_at);
// Reads the counted string described by `info` where the cursor stands and
// moves past it; returns false (cursor unchanged) when it does not fit.
bool read_counted_string(ByteReader& r, uint16_t info, std::string& out);

// FILETIME as local "M/D/YYYY h:MM:SS AM"; "n/a" for 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int32_t tz_offset_seconds, bool allow_epoch);
std::string format_cpu_ticks(uint64_t ticks);        // "1.2345678"
std::string format_profiling_ticks(uint64_t ticks);  // "1.2345678 seconds"
