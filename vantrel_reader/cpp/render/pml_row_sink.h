// The receiver of rendered event rows and the description of its columns:
// batch reading hands each value to a sink as it renders it, so the Python
// dicts, the native rows and columnar builders share one renderer and no
// value is copied on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/pml_fields.h"


// A row's list of texts, one after another in one buffer, each ending
// where ends() says: a stack of locations without a string per frame.
class TextList {
public:
    void clear() {
        size_ = 0;
        ends_.clear();
    }
    size_t size() const { return ends_.size(); }
    std::string_view operator[](size_t k) const {
        const uint32_t lo = k == 0 ? 0 : ends_[k - 1];
        return {bytes_.data() + lo, ends_[k] - lo};
    }
    // Every text, one after another.
    std::string_view bytes() const { return {bytes_.data(), size_}; }
    const std::vector<uint32_t>& ends() const { return ends_; }
    // Room for a text of at most `most` bytes; end_text() with its length.
    char* begin_text(size_t most) {
        if (bytes_.size() - size_ < most) bytes_.resize(2 * bytes_.size() + most);
        return bytes_.data() + size_;
    }
    void end_text(size_t length) {
        size_ += length;
        ends_.push_back(static_cast<uint32_t>(size_));
    }

private:
    std::string bytes_;
    size_t size_ = 0;
    std::vector<uint32_t> ends_;
};

struct ColumnInfo {
    std::string name;  // canonical name
    ColumnKind kind;
    // Typed values for this column (see RowSink::typed).
    bool typed = false;
};

class RowSink {
public:
    virtual ~RowSink() = default;
    // The columns, in order, once before any row (event_index, which every
    // row starts with, is not one of them).
    virtual void columns(const std::vector<ColumnInfo>& columns) = 0;
    virtual void begin_row(int64_t event_index) = 0;
    // One value for column `col` of the current row.
    virtual void text(size_t col, std::string_view value) = 0;
    // A text the renderer made itself from ASCII tables and digits (names,
    // times, categories): a sink may skip checking its encoding.
    virtual void ascii_text(size_t col, std::string_view value) { text(col, value); }
    // A text every row with the same `key` in this column repeats (a
    // process's name or command line, keyed by its process index): a sink
    // may hand out one value per key, so that memory grows with the
    // distinct texts, not with the rows.
    virtual void shared_text(size_t col, uint64_t key, std::string_view value) {
        (void)key;
        text(col, value);
    }
    // An ASCII text that many rows repeat, named by `key` within its column
    // (an event class, operation or result code): a sink may make its value
    // once per key.
    virtual void repeated_text(size_t col, uint64_t key, std::string_view value) {
        (void)key;
        ascii_text(col, value);
    }
    virtual void integer(size_t col, int64_t value) = 0;
    virtual void boolean(size_t col, bool value) = 0;
    virtual void frames(size_t col, const std::vector<uint64_t>& value) = 0;
    virtual void texts(size_t col, const TextList& values) = 0;
    virtual void end_row() = 0;
    // True when column `col` takes typed values: the time as nanoseconds()
    // (null() for a time before 1970 or past what int64 nanoseconds hold),
    // the duration as seconds() (null() while pending), virtualized as a
    // boolean (null() when not applicable), and null() for every process
    // value of an event whose process the table lacks (its process_index
    // excepted). Otherwise the column takes the display values.
    virtual bool typed(size_t col) const {
        (void)col;
        return false;
    }
    virtual void nanoseconds(size_t col, int64_t value) { (void)col, (void)value; }
    virtual void seconds(size_t col, double value) { (void)col, (void)value; }
    virtual void null(size_t col) { (void)col; }
    // True when the sink also takes rows in blocks: begin_row for each row
    // of a block, then column after column each row's value in row order,
    // then end_row for each row.
    virtual bool takes_column_blocks() const { return false; }
};
