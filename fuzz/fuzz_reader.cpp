// libFuzzer target for the whole reader. The input bytes are a capture:
// they are copied into a heap buffer of exactly their size (so that
// AddressSanitizer sees a read one byte past the end) and opened, strictly
// and in salvage mode; when the capture opens, every event is rendered with
// every column (rows and columnar), the process table and system details
// are walked, and a fixed set of filter trees is scanned. Only the
// documented errors may come out; anything else, every sanitizer report and
// rendering that amplifies the input is a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "filter/pml_value_grammar.h"

namespace {

using fuzz::TZ;
using fuzz::all_columns;
using fuzz::fail;

RawFilterNode leaf(const char* field, const char* op, const std::string& value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

RawFilterNode num_leaf(const char* field, const char* op, double value) {
    return leaf(field, op, pml_filter::number_text(value));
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

void render_all(const VantrelReader& reader, uint32_t n, size_t size) {
    std::vector<int64_t> indices(n);
    for (uint32_t i = 0; i < n; ++i) indices[i] = i;
    fuzz::CheckingSink sink;
    try {
        reader.render_events(indices.data(), indices.size(), all_columns(), TZ, sink);
        fuzz::check_amplification(sink.rendered_bytes(), size);
        fuzz::check_columnar(reader, indices);
        return;
    } catch (const std::runtime_error&) {
        // An event with a bad offset stops the batch: render one by one.
    }
    fuzz::CheckingSink each;  // one sink: the rows together count
    for (uint32_t i = 0; i < n; ++i) {
        try {
            reader.render_events(&indices[i], 1, all_columns(), TZ, each);
        } catch (const std::runtime_error&) {
        }
    }
    fuzz::check_amplification(each.rendered_bytes(), size);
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
    render_all(*reader, n, size);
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
