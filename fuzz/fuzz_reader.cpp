// libFuzzer target for the native reader. The input bytes are a capture:
// they are copied into a heap buffer of exactly their size (so that
// AddressSanitizer sees a read one byte past the end) and opened; when the
// capture opens, every event is rendered with every column, the process
// table and system details are walked, and a fixed set of filter trees is
// scanned. Only the documented errors may come out; anything else, and
// every sanitizer report, is a crash.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pml_arrow.h"
#include "pml_fields.h"
#include "pml_render.h"
#include "vantrel_reader.h"

namespace {

// Every field the reader knows, as columns.
const std::vector<FieldId>& all_columns() {
    static const std::vector<FieldId> ids = [] {
        std::vector<std::string> names;
        for (const FieldInfo& f : field_table()) names.push_back(f.name);
        return VantrelReader::resolve_columns(names);
    }();
    return ids;
}

constexpr int TZ = 3600;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_reader: %s\n", what);
    std::abort();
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

// Reads every byte of every value so that a bad text or frame list shows.
class CheckingSink : public RowSink {
public:
    void columns(const std::vector<ColumnInfo>& columns) override {
        detail_col_ = columns.size();
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i].name == "detail") detail_col_ = i;
    }
    void begin_row(int64_t) override {}
    void text(size_t col, std::string_view v) override {
        for (char c : v) sum_ += static_cast<unsigned char>(c);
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
    void integer(size_t, int64_t v) override { sum_ += static_cast<uint64_t>(v); }
    void boolean(size_t, bool v) override { sum_ += v; }
    void frames(size_t, const std::vector<uint64_t>& v) override {
        for (uint64_t f : v) sum_ += f;
    }
    void end_row() override { ++rows_; }

    uint64_t sum() const { return sum_ + rows_; }

private:
    size_t detail_col_ = 0;
    uint64_t sum_ = 0;
    uint64_t rows_ = 0;
};

RawFilterNode leaf(const char* field, const char* op, const std::string& value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

RawFilterNode num_leaf(const char* field, const char* op, double value) {
    RawFilterNode n = leaf(field, op, "");
    n.value_is_num = true;
    n.value_num = value;
    return n;
}

RawFilterNode branch(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

// Header compares, process fields, path, category and detail patterns and
// literals, detail members, narrowing leaves (event index and time), OR and NOT.
std::vector<RawFilterNode> make_trees() {
    using T = RawFilterNode;
    std::vector<RawFilterNode> trees;
    trees.push_back(branch(T::OR, {leaf("event_class", "is", "Registry"),
                                   num_leaf("duration", ">=", 0.001)}));
    trees.push_back(branch(T::AND, {num_leaf("pid", ">=", 1),
                                    branch(T::NOT, {leaf("result", "regex", "^SUCCESS$")})}));
    trees.push_back(leaf("operation", "regex", "^RegSetValue$"));
    trees.push_back(leaf("operation", "regex", "^(Reg|Create|Query).*(Key|File)"));
    trees.push_back(leaf("result", "regex", "^NAME NOT FOUND$"));
    trees.push_back(branch(T::OR, {num_leaf("tid", "<=", 1000), num_leaf("session", "!=", 0),
                                   leaf("authentication_id", "==", "00000000:000003e7")}));
    trees.push_back(leaf("path", "regex", "windows"));
    trees.push_back(leaf("path", "regex", "\\\\[a-z]+\\.(dll|exe)$"));
    trees.push_back(leaf("detail", "regex", "\"[A-Z][a-z]+\": \\d"));
    trees.push_back(leaf("detail", "regex", "Length"));
    trees.push_back(leaf("category", "regex", "write"));
    trees.push_back(branch(T::AND, {leaf("process_name", "regex", "svchost|notepad"),
                                    leaf("user", "regex", "SYSTEM"),
                                    leaf("integrity", "regex", "^Medium$")}));
    trees.push_back(branch(T::OR, {leaf("image_path", "regex", "system32"),
                                   leaf("command_line", "regex", "-k"),
                                   leaf("company", "regex", "Micro"),
                                   leaf("version", "regex", "^10\\."),
                                   leaf("description", "regex", "exe")}));
    trees.push_back(branch(T::AND, {num_leaf("parent_pid", "==", 612),
                                    leaf("virtualized", "==", "false"),
                                    leaf("is_64_bit", "==", "true")}));
    trees.push_back(branch(T::AND, {num_leaf("event_index", ">=", 3),
                                    num_leaf("event_index", "<=", 40),
                                    branch(T::NOT, {leaf("event_class", "is", "Profiling")})}));
    trees.push_back(branch(T::AND, {leaf("timestamp", ">=", "2024-01-17T21:20:00.5"),
                                    leaf("timestamp", "<=", "2024-01-17T21:20:03")}));
    trees.push_back(leaf("timestamp", "==", "2024-01-17T21:20:00"));
    trees.push_back(branch(T::NOT, {branch(T::OR, {leaf("operation", "regex", "Send|Receive"),
                                                   leaf("path", "regex", "https")})}));
    // Literal text operators and detail members (decoded without the object).
    trees.push_back(branch(T::AND, {leaf("path", "contains", "\\"),
                                    leaf("category", "is", "Write"),
                                    leaf("operation", "!=", "ReadFile")}));
    trees.push_back(branch(T::OR, {leaf("detail.Disposition", "is", "Create"),
                                   leaf("detail.Length", ">=", "100"),
                                   leaf("event_class", "ends_with", "system")}));
    return trees;
}

const std::vector<RawFilterNode>& trees() {
    static const std::vector<RawFilterNode> all = make_trees();
    return all;
}

// True when [p, p + n) is strict UTF-8: no overlong forms, surrogates or
// code points past U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) {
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

// Builds the columnar batch of the same rows and checks what Arrow relies
// on: one value per row, offsets from 0 that never decrease and end inside
// the data, and every string column valid UTF-8.
void check_columnar(const VantrelReader& reader, const std::vector<int64_t>& indices) {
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
        if (format != "u" && format != "U") continue;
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
    array.release(&array);
    schema.release(&schema);
}

void render_all(const VantrelReader& reader, uint32_t n) {
    std::vector<int64_t> indices(n);
    for (uint32_t i = 0; i < n; ++i) indices[i] = i;
    CheckingSink sink;
    try {
        reader.render_events(indices.data(), indices.size(), all_columns(), TZ, sink);
        check_columnar(reader, indices);
        return;
    } catch (const std::runtime_error&) {
        // An event with a bad offset stops the batch: render one by one.
    }
    for (uint32_t i = 0; i < n; ++i) {
        CheckingSink one;
        try {
            reader.render_events(&indices[i], 1, all_columns(), TZ, one);
        } catch (const std::runtime_error&) {
        }
    }
}

void check_filter(const VantrelReader& reader, const RawFilterNode* tree, uint32_t n,
                  int threads) {
    std::vector<int64_t> hits;
    try {
        hits = reader.filter_events(tree, TZ, threads);
    } catch (const RegexBudgetExceeded&) {
        return;  // a pattern that keeps backtracking: the documented stop
    }
    int64_t previous = -1;
    for (int64_t i : hits) {
        if (i <= previous || i >= static_cast<int64_t>(n)) fail("filter result out of order");
        previous = i;
    }
}

// Opens the input in one mode and reads everything it holds.
void exercise(const uint8_t* bytes, size_t size, OpenMode mode) {
    std::unique_ptr<VantrelReader> reader;
    try {
        reader = std::make_unique<VantrelReader>(bytes, static_cast<int64_t>(size), mode);
    } catch (const std::runtime_error&) {
        return;  // refused to open: the documented outcome for a bad capture
    }
    const uint32_t n = reader->event_count();
    uint64_t sum = reader->process_count() + static_cast<uint64_t>(reader->pvoid_size()) +
                   reader->is_64bit();
    for (const auto& kv : reader->system_details()) sum += kv.first.size() + kv.second.size();
    const VantrelReader::ProcessList processes = reader->processes();
    for (const PmlProcessInfo* p : processes.sorted()) {
        sum += p->process_name.size() + p->command_line.size();
        for (const PmlModuleInfo& m : p->modules) sum += m.path.size() + m.base_address;
    }
    render_all(*reader, n);
    try {
        if (n != 0) sum += reader->read_events_batch({0, n - 1}, {"timestamp", "detail"}, -43200).size();
    } catch (const std::runtime_error&) {
    }

    check_filter(*reader, nullptr, n, 1);
    for (const RawFilterNode& tree : trees()) check_filter(*reader, &tree, n, 1);
    // The same tree on two worker threads (small captures run on one).
    check_filter(*reader, &trees().front(), n, 2);

    reader->close();
    if (reader->event_count() != 0 || !reader->filter_events(&trees().front(), TZ, 1).empty())
        fail("a closed reader still answers");
    volatile uint64_t sink = sum;
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    exercise(exact.get(), size, OpenMode::Strict);
    exercise(exact.get(), size, OpenMode::Salvage);
    return 0;
}
