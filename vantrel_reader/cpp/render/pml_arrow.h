// Columnar batches: a RowSink that builds one Arrow array per column while
// events are rendered, and exports the batch through the Arrow C data
// interface (two plain C structs that any Arrow implementation imports
// without copying). No Arrow library is involved on this side.
//
// Column types: event_index and integers int64, flags bool, texts utf8
// (large_utf8 once a column holds more than 2 GiB), texts of the event's
// process dictionary<int32, utf8>, stacktrace list<uint64>
// (large_list past 2^31 frames), virtualized utf8 "True", "False" or "n/a".
// Typed columns (ColumnInfo::typed): times timestamp[ns] in the batch's
// zone, durations float64 seconds, virtualized bool; their unknown values
// are null. Every field is marked nullable, as Arrow fields are by default.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/pml_bytes.h"
#include "render/pml_row_sink.h"

// The two structs of the Arrow C data interface, laid out as its ABI fixes
// them; the guard is the one every producer and consumer shares.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

namespace pml_arrow {

// Mapped memory regions given back by released batches, kept for the next
// batches of the same reader: fresh memory costs a page fault per page on
// first touch, which costs more than rendering the rows that fill it, and
// reading a capture in pages allocates the same sizes again and again.
// Holds at most `max_bytes`; safe to use from any thread (Arrow may release
// a batch anywhere).
class RegionPool {
public:
    explicit RegionPool(size_t max_bytes) : max_bytes_(max_bytes) {}
    ~RegionPool();
    RegionPool(const RegionPool&) = delete;
    RegionPool& operator=(const RegionPool&) = delete;

    // A kept region of at least `bytes` and not much more, with its size;
    // {nullptr, 0} when none fits.
    std::pair<uint8_t*, size_t> take(size_t bytes);
    // Keeps the region while there is room, else unmaps it.
    void give(uint8_t* data, size_t size);
    // Unmaps every kept region.
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::pair<uint8_t*, size_t>> free_;
    size_t held_ = 0;
    const size_t max_bytes_;
};

// A growable byte buffer handed to Arrow as it is, never zero-filled.
// Small buffers live on malloc/realloc. Larger ones are mapped regions,
// taken from and given back to the pool when there is one; the largest are
// marked for transparent huge pages. Throws std::bad_alloc when memory
// runs out.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::shared_ptr<RegionPool> pool) : pool_(std::move(pool)) {}
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    void reserve(size_t bytes);
    void append(const void* p, size_t n) {
        if (n == 0) return;
        if (n > cap_ - size_) grow(n);
        copy_short(data_ + size_, p, n);  // most values are short texts
        size_ += n;
    }
    template <typename T>
    void push(T v) {
        if (sizeof v > cap_ - size_) grow(sizeof v);
        std::memcpy(data_ + size_, &v, sizeof v);
        size_ += sizeof v;
    }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const std::shared_ptr<RegionPool>& pool() const { return pool_; }

private:
    void grow(size_t extra);
    void reserve_mapped(size_t bytes);
    void release();
    uint8_t* data_ = nullptr;
    size_t size_ = 0, cap_ = 0;
    bool mapped_ = false;
    std::shared_ptr<RegionPool> pool_;
};

// Appends capture text as valid UTF-8, reversibly. Valid UTF-8 is copied
// as it is, except the code points U+10FF80..U+10FFFF. Every byte that is
// not part of a valid sequence (a stray or truncated byte, an overlong
// form, a lone surrogate in its three-byte form) and every byte of one of
// those code points becomes the code point U+10FF00 + byte. Reading each
// U+10FF80..U+10FFFF back as the byte (code point - U+10FF00) and every
// other code point as its UTF-8 gives the original bytes.
void append_text_utf8_checked(Buffer& out, const char* data, size_t size);
inline bool is_ascii(const char* data, size_t size) {
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        high |= word;
    }
    for (; i < size; ++i) high |= static_cast<uint8_t>(data[i]);
    return (high & 0x8080808080808080ull) == 0;
}
inline void append_text_utf8(Buffer& out, const char* data, size_t size) {
    // ASCII, the common case, is copied without a closer look.
    if (is_ascii(data, size)) return out.append(data, size);
    append_text_utf8_checked(out, data, size);
}

// Offsets of a variable-length column: int32 until the values pass
// 2^31 - 1, then int64 (the large variants of the Arrow types).
class Offsets {
public:
    explicit Offsets(std::shared_ptr<RegionPool> pool);
    void reserve(size_t rows);
    void push(size_t end) {
        if (!wide_ && end > static_cast<size_t>(INT32_MAX)) widen();
        if (wide_)
            buf_.push(static_cast<int64_t>(end));
        else
            buf_.push(static_cast<int32_t>(end));
        ++count_;
    }
    bool wide() const { return wide_; }
    Buffer take() { return std::move(buf_); }

private:
    void widen();
    Buffer buf_;
    size_t count_ = 0;
    bool wide_ = false;
};

// The texts of a child utf8 array: a dictionary's entries, a list's items.
struct TextItems {
    explicit TextItems(std::shared_ptr<RegionPool> pool) : values(pool), offsets(pool) {}
    void append(const char* data, size_t size) {
        append_text_utf8(values, data, size);
        offsets.push(values.size());
        ++count;
    }
    // Every text of the list; ASCII lists in one copy.
    void append_all(const TextList& list) {
        const std::string_view bytes = list.bytes();
        if (!is_ascii(bytes.data(), bytes.size())) {
            for (size_t k = 0; k < list.size(); ++k) append(list[k].data(), list[k].size());
            return;
        }
        const size_t base = values.size();
        values.append(bytes.data(), bytes.size());
        for (uint32_t end : list.ends()) offsets.push(base + end);
        count += static_cast<int64_t>(list.size());
    }
    Buffer values;
    Offsets offsets;
    int64_t count = 0;
};

// The distinct texts of a shared-text column and the entry of each key
// (keys with the same text share an entry).
struct Dictionary {
    explicit Dictionary(std::shared_ptr<RegionPool> pool) : texts(std::move(pool)) {}
    // The entry of `key`, or -1 before its first row. Keys are process
    // indices, small and dense: those below DIRECT_KEYS are looked up in
    // a table indexed by key, any other in a map.
    int32_t find(uint64_t key) const {
        if (key < direct.size()) return direct[key];
        if (key < DIRECT_KEYS) return -1;
        auto found = entries.find(key);
        return found == entries.end() ? -1 : found->second;
    }
    void add(uint64_t key, int32_t entry) {
        if (key >= DIRECT_KEYS) {
            entries.emplace(key, entry);
            return;
        }
        if (key >= direct.size()) direct.resize(std::max<size_t>(key + 1, 2 * direct.size()), -1);
        direct[key] = entry;
    }
    static constexpr uint64_t DIRECT_KEYS = uint64_t{1} << 14;
    std::vector<int32_t> direct;
    std::unordered_map<uint64_t, int32_t> entries;
    std::unordered_map<std::string, int32_t> by_text;
    TextItems texts;
};

// Builds the columns of one batch, as the renderer describes them; a
// column that comes more than once is built once, at its first place.
// Shared-text columns are dictionary arrays (int32 indices into utf8
// texts), so that a batch grows with the distinct texts, not the rows.
class ArrowBatchSink final : public RowSink {
public:
    // Large buffers come from `pool` (may be null) and go back to it when
    // the batch is released.
    // `tz_offset_seconds` names the zone of Time columns: a fixed offset
    // east of UTC ("+01:00"), or "UTC" for 0 and for an offset that is not
    // in whole minutes, which Arrow cannot name.
    ArrowBatchSink(const std::vector<ColumnInfo>& columns, size_t expected_rows,
                   std::shared_ptr<RegionPool> pool, int tz_offset_seconds = 0);

    // The value calls are defined here so that a renderer bound to this
    // class inlines them.
    void columns(const std::vector<ColumnInfo>& columns) override;
    void begin_row(int64_t event_index) override {
        index_.push(event_index);
        ++rows_;
    }
    void text(size_t col, std::string_view value) override {
        if (Column* c = target(col, ColumnKind::Text, ColumnKind::BooleanOrText))
            append_text(*c, value.data(), value.size());
    }
    void ascii_text(size_t col, std::string_view value) override {
        if (Column* c = target(col, ColumnKind::Text, ColumnKind::BooleanOrText)) {
            c->values.append(value.data(), value.size());
            end_text(*c);
        }
    }
    void repeated_text(size_t col, uint64_t key, std::string_view value) override {
        (void)key;
        ascii_text(col, value);
    }
    void shared_text(size_t col, uint64_t key, std::string_view value) override {
        Column* c = target(col, ColumnKind::SharedText, ColumnKind::Text);
        if (!c) return;
        if (c->kind == ColumnKind::Text) return append_text(*c, value.data(), value.size());
        // Rows of one process often follow each other: the last key is
        // checked before the table.
        if (key != c->last_key || c->length == 0) {
            int32_t entry = c->dictionary->find(key);
            if (entry < 0) entry = new_dictionary_entry(*c, key, value);
            c->last_key = key;
            c->last_entry = entry;
        }
        c->values.push(c->last_entry);
        mark(*c, true);
        ++c->length;
    }
    void integer(size_t col, int64_t value) override {
        if (Column* c = target(col, ColumnKind::Integer, ColumnKind::Integer)) {
            c->values.push(value);
            mark(*c, true);
            ++c->length;
        }
    }
    bool typed(size_t col) const override { return col < requested_.size() && requested_[col].typed; }
    void nanoseconds(size_t col, int64_t value) override {
        if (Column* c = target(col, ColumnKind::Time, ColumnKind::Time)) {
            c->values.push(value);
            mark(*c, true);
            ++c->length;
        }
    }
    void seconds(size_t col, double value) override {
        if (Column* c = target(col, ColumnKind::Seconds, ColumnKind::Seconds)) {
            c->values.push(value);
            mark(*c, true);
            ++c->length;
        }
    }
    void null(size_t col) override;
    void boolean(size_t col, bool value) override {
        Column* c = target(col, ColumnKind::Boolean, ColumnKind::BooleanOrText);
        if (!c) return;
        if (c->kind == ColumnKind::BooleanOrText) {
            static const char kTrue[] = "True", kFalse[] = "False";
            return value ? append_text(*c, kTrue, sizeof kTrue - 1)
                         : append_text(*c, kFalse, sizeof kFalse - 1);
        }
        push_bit(c->values, c->length, value);
        mark(*c, true);
        ++c->length;
    }
    void frames(size_t col, const std::vector<uint64_t>& value) override {
        if (Column* c = target(col, ColumnKind::Frames, ColumnKind::Frames)) {
            c->values.append(value.data(), value.size() * sizeof(uint64_t));
            c->offsets.push(c->values.size() / sizeof(uint64_t));
            if (++c->length == SIZING_ROWS) reserve_for_all_rows(*c);
        }
    }
    void texts(size_t col, const TextList& values) override {
        Column* c = target(col, ColumnKind::TextList, ColumnKind::TextList);
        if (!c) return;
        c->items->append_all(values);
        c->offsets.push(static_cast<size_t>(c->items->count));
        if (++c->length == SIZING_ROWS) reserve_for_all_rows(*c);
    }
    void end_row() override {}
    bool takes_column_blocks() const override { return true; }

    // Moves the rows received so far into `schema` and `array`, once: a
    // struct array of event_index and the columns, which the caller now
    // owns and frees through their release callbacks. Throws
    // std::logic_error if a column did not get one value per row.
    void export_batch(ArrowSchema* schema, ArrowArray* array);

private:
    struct Column {
        std::string name;
        ColumnKind kind;
        Buffer values;    // int64s, bits, text bytes, frames or dictionary indices
        Offsets offsets;  // texts and frames
        int64_t length = 0;
        // Shared texts: one dictionary entry per key, in order of first use.
        std::unique_ptr<Dictionary> dictionary;
        // A list column's items.
        std::unique_ptr<TextItems> items;
        uint64_t last_key = 0;
        int32_t last_entry = 0;
        // Validity bits, from the first null on (none while every value is known).
        Buffer validity;
        bool has_validity = false;
        int64_t null_count = 0;
    };
    // Bit `at` of a bitmap that holds `at` bits so far.
    static void push_bit(Buffer& bits, int64_t at, bool value) {
        const int64_t bit = at % 8;
        if (bit == 0) bits.push(uint8_t{0});
        bits.data()[bits.size() - 1] |= static_cast<uint8_t>(uint8_t{value} << bit);
    }
    // Whether the value at the column's next row is known; before ++length.
    void mark(Column& c, bool valid) {
        if (!c.has_validity) {
            if (valid) return;
            start_validity(c);
        }
        push_bit(c.validity, c.length, valid);
        if (!valid) ++c.null_count;
    }
    void start_validity(Column& c) const;
    // The entry of `key`, a key new to the column's dictionary, with
    // `value`: the entry of the same text if there is one, else a new one.
    int32_t new_dictionary_entry(Column& c, uint64_t key, std::string_view value);
    // The column the value of requested column `col` goes to, or null for a
    // repeat; throws std::logic_error if that column takes neither kind.
    Column* target(size_t col, ColumnKind kind, ColumnKind or_kind) {
        if (col >= targets_.size()) wrong_value(col);
        Column* c = targets_[col];
        if (c && c->kind != kind && c->kind != or_kind) wrong_value(col);
        return c;
    }
    [[noreturn]] void wrong_value(size_t col) const;
    void append_text(Column& c, const char* data, size_t size) {
        append_text_utf8(c.values, data, size);
        end_text(c);
    }
    void end_text(Column& c) {
        c.offsets.push(c.values.size());
        mark(c, true);
        if (++c.length == SIZING_ROWS) reserve_for_all_rows(c);
    }
    // After this many values of a variable-length column, its values
    // buffer is sized for all expected rows at the same mean length, so
    // that it is rarely copied to grow.
    static constexpr int64_t SIZING_ROWS = 256;
    void reserve_for_all_rows(Column& c) const;

    std::vector<ColumnInfo> requested_;
    std::vector<Column> columns_;
    std::vector<Column*> targets_;  // requested column -> built column, null for a repeat
    std::shared_ptr<RegionPool> pool_;
    Buffer index_;
    size_t expected_rows_;
    std::string zone_;
    int64_t rows_ = 0;
};

}  // namespace pml_arrow
