// The receiver of rendered event rows and the description of its columns:
// batch reading hands each value to a sink as it renders it, so the Python
// dicts, the native rows and columnar builders share one renderer and no
// value is copied on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The sink call a rendered column makes for every row: text, integer,
// boolean or frames, or, for a flag that may be unknown, boolean or text.
// A SharedText column takes shared_text: a text every row of the same
// process repeats; a TextList column a list of texts.
enum class ColumnKind { Text, SharedText, Integer, Boolean, BooleanOrText, Frames, TextList };

struct ColumnInfo {
    std::string name;  // canonical name
    ColumnKind kind;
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
    virtual void integer(size_t col, int64_t value) = 0;
    virtual void boolean(size_t col, bool value) = 0;
    virtual void frames(size_t col, const std::vector<uint64_t>& value) = 0;
    // The first `count` texts of `values`.
    virtual void texts(size_t col, const std::vector<std::string>& values, size_t count) = 0;
    virtual void end_row() = 0;
    // True when the sink also takes rows in blocks: begin_row for each row
    // of a block, then column after column each row's value in row order,
    // then end_row for each row.
    virtual bool takes_column_blocks() const { return false; }
};
