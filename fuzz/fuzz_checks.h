// What every fuzz target checks of the rows it renders: the detail column is
// a JSON object, texts marked ASCII are, the columnar batch is what Arrow
// relies on, and the bytes rendered stay within a fixed multiple of the
// bytes read (a process's texts count once: rows share them).
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/pml_arrow.h"
#include "filter/pml_fields.h"
#include "render/pml_render.h"
#include "render/vantrel_reader.h"

namespace fuzz {

constexpr int TZ = 3600;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// Every field the reader knows, as columns.
inline const std::vector<FieldId>& all_columns() {
    static const std::vector<FieldId> ids = [] {
        std::vector<std::string> names;
        for (const FieldInfo& f : field_table()) names.push_back(f.name);
        return VantrelReader::resolve_columns(names);
    }();
    return ids;
}

// A strict JSON syntax check of the detail column: Python turns it into a
// dict with json.loads, so anything json.loads refuses would reach the
// caller as an undocumented error.
class JsonCheck {
public:
    explicit JsonCheck(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    bool object_document() {
        ws();
        if (p_ == end_ || *p_ != '{') return false;
        if (!value(0)) return false;
        ws();
        return p_ == end_;
    }

private:
    void ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool eat(char c) {
        ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool string() {
        if (!eat('"')) return false;
        while (p_ != end_) {
            const unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (p_ == end_) return false;
            const char e = *p_++;
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++p_)
                    if (p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
            } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                return false;
            }
        }
        return false;
    }
    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }
    bool number() {
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ != end_ && *p_ == '0') ++p_;
        else if (!digits()) return false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }
    bool value(int depth) {
        if (depth > 64) return false;
        ws();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': {
                ++p_;
                if (eat('}')) return true;
                do {
                    if (!string() || !eat(':') || !value(depth + 1)) return false;
                } while (eat(','));
                return eat('}');
            }
            case '[': {
                ++p_;
                if (eat(']')) return true;
                do {
                    if (!value(depth + 1)) return false;
                } while (eat(','));
                return eat(']');
            }
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    const char* p_;
    const char* end_;
};

// True when [p, p + n) is strict UTF-8: no overlong forms, surrogates or
// code points past U+10FFFF.
inline bool valid_utf8(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                               : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (len == 0 || len > n - i) return false;
        for (size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        if (b == 0xE0 && p[i + 1] < 0xA0) return false;
        if (b == 0xED && p[i + 1] >= 0xA0) return false;
        if (b == 0xF0 && p[i + 1] < 0x90) return false;
        if (b == 0xF4 && p[i + 1] >= 0x90) return false;
        i += len;
    }
    return true;
}

// Reads every value, checks that the detail is a JSON object and ASCII
// texts are ASCII, and counts the bytes a caller would hold: texts, 8 per
// number and frame, a shared text once per column and key.
class CheckingSink : public RowSink {
public:
    void columns(const std::vector<ColumnInfo>& columns) override {
        detail_col_ = columns.size();
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i].name == "detail") detail_col_ = i;
    }
    void begin_row(int64_t) override { bytes_ += 8; }
    void text(size_t col, std::string_view v) override {
        bytes_ += v.size();
        if (col == detail_col_ && !JsonCheck(v).object_document()) {
            std::fprintf(stderr, "detail: %.*s\n", static_cast<int>(v.size()), v.data());
            fail("detail is not a JSON object");
        }
    }
    void ascii_text(size_t col, std::string_view v) override {
        for (char c : v)
            if (static_cast<unsigned char>(c) >= 0x80) fail("a text marked ASCII is not");
        text(col, v);
    }
    void shared_text(size_t col, uint64_t key, std::string_view v) override {
        if (shared_.insert({col, key}).second) text(col, v);
    }
    void integer(size_t, int64_t) override { bytes_ += 8; }
    void boolean(size_t, bool) override { bytes_ += 1; }
    void frames(size_t, const std::vector<uint64_t>& v) override { bytes_ += 8 * v.size(); }
    // Stack locations: a module's name comes from the module table and is
    // counted once, like a shared text; the offset after it every time.
    void texts(size_t, const TextList& v) override {
        for (size_t k = 0; k < v.size(); ++k) {
            const std::string_view item = v[k];
            const size_t plus = item.rfind('+');
            if (plus == std::string_view::npos) {
                bytes_ += item.size();
                continue;
            }
            if (module_names_.insert(std::string(item.substr(0, plus))).second) bytes_ += plus;
            bytes_ += item.size() - plus;
        }
    }
    void end_row() override {}

    uint64_t rendered_bytes() const { return bytes_; }

private:
    size_t detail_col_ = 0;
    uint64_t bytes_ = 0;
    std::set<std::pair<size_t, uint64_t>> shared_;
    std::set<std::string> module_names_;
};

// The most bytes rendering may hand out per byte of input. A row's fixed
// columns (names, times, numbers) come to a few hundred bytes from a
// 52-byte event header, and detail texts are a few times the bytes they
// decode; a record or text read more than once, or bytes read past the
// record, exceed it.
constexpr uint64_t MAX_RENDERED_PER_INPUT_BYTE = 32;

inline void check_amplification(uint64_t rendered, size_t input_size) {
    if (rendered > MAX_RENDERED_PER_INPUT_BYTE * static_cast<uint64_t>(input_size)) {
        std::fprintf(stderr, "rendered %llu bytes from %zu input bytes\n",
                     static_cast<unsigned long long>(rendered), input_size);
        fail("rendering amplifies the input");
    }
}

// A utf8 column (or a dictionary's values, checked against the indices
// into it): offsets from 0 that never decrease, valid UTF-8.
inline void check_text_column(const ArrowArray& column, const std::string& format,
                              const ArrowArray* dictionary) {
    if (dictionary) {
        const auto* indices = static_cast<const int32_t*>(column.buffers[1]);
        for (int64_t k = 0; k < column.length; ++k)
            if (indices[k] < 0 || indices[k] >= dictionary->length)
                fail("dictionary index outside the dictionary");
        return check_text_column(*dictionary, format, nullptr);
    }
    if (format != "u" && format != "U") return;
    const bool wide = format == "U";
    auto offset = [&](int64_t k) -> int64_t {
        if (wide) return static_cast<const int64_t*>(column.buffers[1])[k];
        return static_cast<const int32_t*>(column.buffers[1])[k];
    };
    if (offset(0) != 0) fail("string offsets do not start at 0");
    for (int64_t k = 0; k < column.length; ++k)
        if (offset(k + 1) < offset(k)) fail("string offsets decrease");
    const auto* bytes = static_cast<const uint8_t*>(column.buffers[2]);
    if (!valid_utf8(bytes, static_cast<size_t>(offset(column.length))))
        fail("string column is not valid UTF-8");
}

// Builds the columnar batch of the same rows and checks what Arrow relies
// on: one value per row, offsets from 0 that never decrease and end inside
// the data, and every string column valid UTF-8.
inline void check_columnar(const VantrelReader& reader, const std::vector<int64_t>& indices) {
    pml_arrow::ArrowBatchSink sink(VantrelReader::column_infos(all_columns()), indices.size(),
                                   nullptr);
    reader.render_events(indices.data(), indices.size(), all_columns(), TZ, sink);
    ArrowSchema schema;
    ArrowArray array;
    sink.export_batch(&schema, &array);
    if (array.length != static_cast<int64_t>(indices.size())) fail("columnar batch rows");
    for (int64_t c = 0; c < array.n_children; ++c) {
        const ArrowArray& column = *array.children[c];
        const std::string format = schema.children[c]->format;
        if (column.length != array.length) fail("columnar column rows");
        check_text_column(column, format == "i" ? schema.children[c]->dictionary->format : format,
                          format == "i" ? column.dictionary : nullptr);
        if (format == "+l") {
            // A list of texts: the items' offsets into the child.
            const auto* items = static_cast<const int32_t*>(column.buffers[1]);
            const ArrowArray& child = *column.children[0];
            if (items[0] != 0) fail("list offsets do not start at 0");
            for (int64_t k = 0; k < column.length; ++k)
                if (items[k + 1] < items[k]) fail("list offsets decrease");
            if (items[column.length] != child.length) fail("list offsets end past the items");
            check_text_column(child, schema.children[c]->children[0]->format, nullptr);
        }
    }
    array.release(&array);
    schema.release(&schema);
}

}  // namespace fuzz