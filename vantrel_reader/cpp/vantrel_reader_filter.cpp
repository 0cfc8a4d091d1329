// Filter compilation and the narrowed, parallel scan.
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "pml_preprocess.h"
#include "pml_utils.h"
#include "vantrel_reader.h"

using namespace pml_pre;

namespace {

// Header fields that a rule compares in place: (offset, width).
const std::unordered_map<int, std::pair<int, int>>& header_field_spec() {
    // Function-local static built on first call, so every rule shares one map; each entry gives
    // the header offset and byte width of a field (class 4, operation 2, duration 8, timestamp 8,
    // result 4, thread 4). Field ids absent here, such as the text fields, get no in-place header
    // test.
    static const std::unordered_map<int, std::pair<int, int>> fields = {
        {FID_EVENT_CLASS, {EVT_EVENT_CLASS, 4}}, {FID_OPERATION_EXACT, {EVT_OPERATION, 2}},
        {FID_DURATION, {EVT_DURATION, 8}},       {FID_TIMESTAMP, {EVT_DATE_FILETIME, 8}},
        {FID_RESULT_EXACT, {EVT_RESULT, 4}},     {FID_TID, {EVT_THREAD_ID, 4}},
    };
    return fields;
}

// Integer view of a process attribute for a process-mask rule; unknown field ids give 0, so the
// comparison still runs against 0. The 64-bit flag is turned into 1 or 0 to match the bool values
// that preprocess_leaf stores.
int64_t get_proc_int(const PmlProcessInfo& p, int field_id) {
    switch (field_id) {
        case FID_PID: return p.process_id;
        case FID_PARENT_PID: return p.parent_process_id;
        case FID_SESSION: return p.session_number;
        case FID_AUTHENTICATION_ID: return static_cast<int64_t>(p.authentication_id);
        case FID_VIRTUALIZED: return p.is_virtualized;
        case FID_IS_64_BIT: return p.is_64bit ? 1 : 0;
        default: return 0;
    }
}

// Returns a reference, so unknown field ids fall back to a function-local static empty string that
// outlives the call instead of a temporary.
const std::string& get_proc_str(const PmlProcessInfo& p, int field_id) {
    static const std::string empty;
    switch (field_id) {
        case FID_PROCESS_NAME: return p.process_name;
        case FID_IMAGE_PATH: return p.image_path;
        case FID_COMMAND_LINE: return p.command_line;
        case FID_USER: return p.user;
        case FID_COMPANY: return p.company;
        case FID_VERSION: return p.version;
        case FID_DESCRIPTION: return p.description;
        case FID_INTEGRITY: return p.integrity;
        default: return empty;
    }
}

// Only equality, inequality and the two inclusive bounds are handled; any other operator id yields
// false, so a process tested with it never matches.
bool compare_i64(int op_id, int64_t v, int64_t value) {
    switch (op_id) {
        case OP_ID_EQ: return v == value;
        case OP_ID_NE: return v != value;
        case OP_ID_LE: return v <= value;
        case OP_ID_GE: return v >= value;
        default: return false;
    }
}

// A number from the caller truncated toward zero; out-of-range values
// saturate instead of overflowing.
int64_t truncate_num(double v) {
    // NaN has no integer value and becomes 0. The cast below would be undefined for NaN or
    // out-of-range values, hence these checks.
    if (std::isnan(v)) return 0;
    // The literal rounds to 2^63 as a double, so any value that cannot fit in int64 lands here;
    // for example 1e19 gives INT64_MAX, while -3.7 reaches the cast and gives -3.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// A dense mask costs one byte per index up to the largest; beyond this
// many bytes per process the matching indices are kept sorted instead.
constexpr uint64_t DENSE_MASK_BYTES_PER_PROCESS = 64;
// Floor of 64 KiB: small tables always get a dense mask. With 100 processes and a largest index of
// 70000, the limit is max(65536, 6400) = 65536 < 70001, so the sparse sorted list is used.
constexpr uint64_t DENSE_MASK_MIN_BYTES = 1 << 16;

}  // namespace

void VantrelReader::ensure_reverse_maps() const {
    // call_once builds the maps a single time even with concurrent callers; later calls only wait
    // for completion.
    std::call_once(reverse_maps_once_, [this] {
        std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> ops;
        for (const auto& entry : op_lut_) {
            const std::string upper = to_upper(entry.second);
            // An op_lut_ key packs the event class in its high 16 bits and the operation code in
            // its low 16, so 0x00030005 gives class 3, code 5.
            const std::pair<uint32_t, uint32_t> value{entry.first >> 16, entry.first & 0xFFFF};
            // If two entries share an upper-cased name, whichever the map iteration visits last
            // wins.
            ops[upper] = value;
            std::string alt = upper;
            std::replace(alt.begin(), alt.end(), ' ', '_');
            // A name containing spaces is also reachable with underscores in their place; names
            // without spaces get no duplicate key.
            if (alt != upper) ops[alt] = value;
        }
        std::unordered_map<std::string, std::vector<uint32_t>> results;
        for (const auto& entry : err_lut_)
            if (!entry.second.empty()) results[to_upper(entry.second)].push_back(entry.first);
        // Sorted so that front() is the smallest code and the list order is stable.
        for (auto& r : results) std::sort(r.second.begin(), r.second.end());
        op_name_to_value_ = std::move(ops);
        result_name_to_code_ = std::move(results);
        reverse_maps_built_ = true;
    });
}

void VantrelReader::preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds,
                                    PreprocessedLeaf& leaf) const {
    // The reverse maps must exist before the operation and result lookups below.
    ensure_reverse_maps();
    const std::string name = normalize_field_name(node.field_name);
    // An empty normalized name is treated like an unknown field.
    const FieldMeta* meta = name.empty() ? nullptr : get_field_meta(name);
    if (!meta) throw std::invalid_argument("Unknown field: '" + node.field_name + "'");
    if (!meta->filterable)
        throw std::invalid_argument("Field '" + node.field_name + "' is not filterable");
    const int op = parse_operator(node.op);
    if (op < 0) throw std::invalid_argument("Unknown operator: '" + node.op + "'");
    // A regex operator needs allows_regex; every other operator needs allows_comparison.
    if ((op == OP_ID_REGEX && !meta->allows_regex) || (op != OP_ID_REGEX && !meta->allows_comparison))
        throw std::invalid_argument("Operator '" + node.op + "' not supported for '" +
                                    node.field_name + "'");

    leaf.field_id = meta->field_id;
    leaf.op_id = op;
    // Fields are reset explicitly so a reused leaf carries no value or regex from an earlier rule.
    leaf.int_value = 0;
    leaf.has_regex = false;
    std::string v = node.value_str;
    // A numeric value with no text gets the decimal of its truncated number, so the string
    // converters and regexes below see 12.9 as "12".
    if (node.value_is_num && v.empty()) v = std::to_string(truncate_num(node.value_num));

    auto set_regex = [&leaf, &v] {
        leaf.str_value = v;
        leaf.regex = Regex(v);
        leaf.has_regex = true;
    };

    if (name == "event_class") {
        // convert_event_class signals an unknown class with a negative result.
        leaf.int_value = convert_event_class(v);
        if (leaf.int_value < 0) throw std::invalid_argument("Unknown event_class: '" + v + "'");
    } else if (name == "operation") {
        const auto exact = is_exact_regex(v);
        // Only when is_exact_regex yields a literal is a name lookup tried; anything else becomes
        // a regex.
        if (exact) {
            std::string key = to_upper(*exact);
            auto it = op_name_to_value_.find(key);
            if (it == op_name_to_value_.end()) {
                // Second try with spaces replaced by underscores, matching the extra keys in the
                // reverse map.
                std::replace(key.begin(), key.end(), ' ', '_');
                it = op_name_to_value_.find(key);
            }
            if (it != op_name_to_value_.end()) {
                // A known name is rewritten to exact equality on class and code and returns early,
                // so no regex is compiled; an unknown name falls through to a regex on the text.
                leaf.field_id = FID_OPERATION_EXACT;
                leaf.op_id = OP_ID_EQ;
                leaf.op_class = it->second.first;
                leaf.int_value = it->second.second;
                return;
            }
        }
        set_regex();
    } else if (name == "result") {
        const auto exact = is_exact_regex(v);
        if (exact) {
            auto it = result_name_to_code_.find(to_upper(*exact));
            if (it != result_name_to_code_.end()) {
                leaf.field_id = FID_RESULT_EXACT;
                leaf.op_id = OP_ID_EQ;
                // int_value takes the smallest code, while result_codes keeps every code sharing
                // the name for the OR built in convert_tree_recursive.
                leaf.int_value = it->second.front();
                leaf.result_codes = it->second;
                return;
            }
        }
        set_regex();
    } else if (name == "duration") {
        // A numeric duration is seconds scaled to 100-nanosecond ticks: 1.5 becomes 15000000.
        // Negative numbers also fail the check below.
        const int64_t ticks = node.value_is_num ? truncate_num(node.value_num * 10000000.0)
                                                : convert_duration_to_ticks(v);
        if (ticks < 0) throw std::invalid_argument("Invalid duration: '" + v + "'");
        leaf.int_value = ticks;
    } else if (name == "timestamp") {
        const uint64_t ft = convert_timestamp_to_filetime(v, tz_offset_seconds);
        // The converter reports failure as 0.
        if (ft == 0) throw std::invalid_argument("Invalid timestamp: '" + v + "'");
        leaf.int_value = static_cast<int64_t>(ft);
    } else if (name == "event_index" || name == "pid" || name == "parent_pid" || name == "tid" ||
               name == "session") {
        if (node.value_is_num) {
            leaf.int_value = truncate_num(node.value_num);
        } else {
            leaf.int_value = convert_int(v);
            // convert_int uses -1 for failure, so only the literal "-1" may legitimately produce
            // it.
            if (leaf.int_value == -1 && v != "-1")
                throw std::invalid_argument("Invalid integer for '" + name + "': '" + v + "'");
        }
    } else if (name == "authentication_id") {
        // No failure check here; whatever either converter returns is stored.
        leaf.int_value = node.value_is_num ? truncate_num(node.value_num)
                                           : convert_authentication_id(v);
    } else if (name == "virtualized" || name == "is_64_bit") {
        int b;
        // A bool value takes precedence over a number, and a number over text; any nonzero number
        // is true.
        if (node.value_is_bool) b = node.value_bool ? 1 : 0;
        else if (node.value_is_num) b = node.value_num != 0 ? 1 : 0;
        else b = convert_bool(v);
        if (b < 0) throw std::invalid_argument("Invalid bool for '" + name + "': '" + v + "'");
        leaf.int_value = b;
    } else {
        // Every other field is matched as a regex over its text.
        set_regex();
    }
}

void VantrelReader::build_process_mask(const PmlReader& reader, const PreprocessedLeaf& leaf,
                                       TreeRule& rule) const {
    // The mask is indexed by process_index, not by the table's key.
    const ProcessTable& table = reader.process_table();
    if (table.empty()) return;  // an empty mask matches every event
    std::vector<uint32_t> matching;
    uint32_t largest = 0;
    for (const auto& entry : table) {
        const PmlProcessInfo& p = entry.second;
        largest = std::max(largest, p.process_index);
        // String fields are regex-searched and integer fields compared with the leaf's operator.
        const bool hit = leaf.has_regex
                             ? regex_search_once(leaf.regex, get_proc_str(p, leaf.field_id))
                             : compare_i64(leaf.op_id, get_proc_int(p, leaf.field_id), leaf.int_value);
        if (hit) matching.push_back(p.process_index);
    }
    // A dense mask needs one byte for each index from 0 to the largest.
    const uint64_t dense_bytes = uint64_t{largest} + 1;
    if (dense_bytes <= std::max<uint64_t>(DENSE_MASK_MIN_BYTES,
                                          DENSE_MASK_BYTES_PER_PROCESS * table.size())) {
        rule.proc_mask_data.assign(static_cast<size_t>(dense_bytes), 0);
        // Non-matching indices stay 0; an event whose process index is flagged 1 passes.
        for (uint32_t idx : matching) rule.proc_mask_data[idx] = 1;
    } else {
        // Indices come out in table iteration order, so they are sorted before being stored as the
        // sparse list.
        std::sort(matching.begin(), matching.end());
        rule.proc_mask_sparse = true;
        rule.proc_match_sorted = std::move(matching);
    }
}

// Returns the index of the new tree node, not of the rule; the node refers to the rule through
// rule_idx.
int VantrelReader::add_rule_node(CompiledFilter& out, TreeRule rule) const {
    const int r = static_cast<int>(out.rules.size());
    out.rules.push_back(std::move(rule));
    TreeNode node;
    node.type = NODE_RULE;
    node.rule_idx = r;
    out.nodes.push_back(std::move(node));
    return static_cast<int>(out.nodes.size()) - 1;
}

int VantrelReader::convert_tree_recursive(const PmlReader& reader, const RawFilterNode& node,
                                          int tz_offset_seconds, CompiledFilter& out) const {
    // Index this call's node will take. It is reserved before recursion, so a parent always
    // precedes its children.
    const int i = static_cast<int>(out.nodes.size());
    if (node.type != RawFilterNode::LEAF) {
        // Placeholder is pushed first because the children append their own nodes after it.
        out.nodes.emplace_back();
        std::vector<int> children;
        if (node.type == RawFilterNode::NOT) {
            // Only the first child of NOT is used; a NOT without children gets an empty child
            // list.
            if (!node.children.empty())
                children.push_back(convert_tree_recursive(reader, node.children[0],
                                                          tz_offset_seconds, out));
        } else {
            for (const RawFilterNode& child : node.children)
                children.push_back(convert_tree_recursive(reader, child, tz_offset_seconds, out));
        }
        // Taken only after recursion, since appending children can reallocate nodes and invalidate
        // earlier references.
        TreeNode& n = out.nodes[static_cast<size_t>(i)];
        // Any non-leaf type that is neither NOT nor AND becomes OR.
        n.type = node.type == RawFilterNode::NOT ? NODE_NOT
                 : node.type == RawFilterNode::AND ? NODE_AND
                                                   : NODE_OR;
        n.children = std::move(children);
        return i;
    }

    PreprocessedLeaf leaf;
    preprocess_leaf(node, tz_offset_seconds, leaf);
    // leaves and leaf_nodes stay parallel; the recorded index i is the rule node added below, or
    // the OR node for a multi-code result.
    out.leaves.push_back(leaf);
    out.leaf_nodes.push_back(i);

    TreeRule rule;
    const int fid = leaf.field_id;
    int kind = -1;
    switch (fid) {
        case FID_OPERATION_REGEX: kind = RULE_OPERATION_TEXT; break;
        case FID_RESULT_REGEX: kind = RULE_RESULT_TEXT; break;
        case FID_PATH: kind = RULE_PATH_TEXT; break;
        case FID_CATEGORY: kind = RULE_CATEGORY_TEXT; break;
        case FID_DETAIL: kind = RULE_DETAIL_TEXT; break;
        default: break;
    }
    if (kind >= 0 && leaf.has_regex) {
        rule.type = kind;
        // A pattern that is a plain substring is matched as such, avoiding the regex engine.
        if (auto plain = is_plain_substring(leaf.str_value)) {
            rule.is_substr = true;
            rule.plain_substr = *plain;
        } else {
            rule.has_regex = true;
            rule.regex = leaf.regex;
        }
        return add_rule_node(out, std::move(rule));
    }
    // Field ids in this range are process attributes, decided once per process rather than per
    // event.
    if (fid >= FID_PROCESS_INDEX && fid <= FID_IS_64_BIT) {
        rule.type = RULE_PROCESS_MASK;
        build_process_mask(reader, leaf, rule);
        return add_rule_node(out, std::move(rule));
    }
    if (fid == FID_EVENT_INDEX) {
        rule.type = RULE_EVENT_INDEX;
        rule.op_id = leaf.op_id;
        // Negative values wrap when stored unsigned.
        rule.int_value = static_cast<uint64_t>(leaf.int_value);
        return add_rule_node(out, std::move(rule));
    }
    const auto& header_fields = header_field_spec();
    // Regex leaves on the remaining fields never get a header test.
    auto it = leaf.has_regex ? header_fields.end() : header_fields.find(fid);
    if (it == header_fields.end()) return add_rule_node(out, std::move(rule));  // no test

    auto header_rule = [&](int field_id, uint64_t value) {
        const auto& where = header_fields.at(field_id);
        TreeRule r;
        r.type = RULE_HEADER_COMPARE;
        r.field_offset = where.first;
        r.field_size = where.second;
        r.op_id = leaf.op_id;
        r.int_value = value;
        r.header_test = header_test_for(r.field_size, r.op_id);
        return r;
    };
    // An exact operation name also names its event class: class and code,
    // adjacent in the header, are compared as one field.
    if (fid == FID_OPERATION_EXACT) {
        // Class sits in the low 32 bits and the code above it, matching a 6-byte little-endian
        // read of the 4-byte class followed by the 2-byte operation: class 3, code 5 gives
        // 0x0000000500000003.
        TreeRule r = header_rule(FID_EVENT_CLASS, uint64_t{leaf.op_class} |
                                                      static_cast<uint64_t>(leaf.int_value) << 32);
        r.field_size = 6;
        r.header_test = header_test_for(r.field_size, r.op_id);
        return add_rule_node(out, std::move(r));
    }
    // A result name shared by several codes matches each of them.
    if (fid != FID_RESULT_EXACT || leaf.result_codes.size() <= 1)
        return add_rule_node(out, header_rule(fid, static_cast<uint64_t>(leaf.int_value)));
    // Node i becomes an OR with one header rule per code, so codes {A, B} give OR(result == A,
    // result == B).
    out.nodes.emplace_back();
    std::vector<int> children;
    for (uint32_t code : leaf.result_codes)
        children.push_back(add_rule_node(out, header_rule(FID_RESULT_EXACT, code)));
    TreeNode& n = out.nodes[static_cast<size_t>(i)];
    n.type = NODE_OR;
    n.children = std::move(children);
    return i;
}

bool VantrelReader::timestamps_ordered(const PmlReader& reader) const {
    // Computed once per VantrelReader; a header that does not fit in the mapped data, or any
    // decrease, returns early and leaves time_ordered_ false.
    std::call_once(time_order_once_, [this, &reader] {
        const uint8_t* buf = reader.mmap_data();
        const int64_t len = reader.mmap_size();
        uint64_t previous = 0;
        for (int64_t off : reader.event_offsets()) {
            if (!range_ok(off, EVT_HEADER_SIZE, len)) return;
            const uint64_t t = rd_u64(buf + off + EVT_DATE_FILETIME);
            if (t < previous) return;
            previous = t;
        }
        time_ordered_ = true;
    });
    return time_ordered_;
}

// Returns the first index in [lo, hi) whose timestamp is at least threshold, or hi if none.
// Unreadable headers count as earlier. For timestamps [10, 20, 20, 30] and threshold 20 it returns
// 1.
int64_t VantrelReader::bisect_ge_timestamp(const PmlReader& reader, int64_t lo, int64_t hi,
                                           uint64_t threshold) const {
    const uint8_t* buf = reader.mmap_data();
    const int64_t len = reader.mmap_size();
    const int64_t* offsets = reader.event_offsets_data();
    while (lo < hi) {
        // Written as lo plus half the span so the midpoint cannot overflow.
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t off = offsets[mid];
        const bool before = !range_ok(off, EVT_HEADER_SIZE, len) ||
                            rd_u64(buf + off + EVT_DATE_FILETIME) < threshold;
        if (before) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Returns the first index in [lo, hi) whose timestamp exceeds threshold; for [10, 20, 20, 30] and
// 20 it returns 3.
int64_t VantrelReader::bisect_gt_timestamp(const PmlReader& reader, int64_t lo, int64_t hi,
                                           uint64_t threshold) const {
    const uint8_t* buf = reader.mmap_data();
    const int64_t len = reader.mmap_size();
    const int64_t* offsets = reader.event_offsets_data();
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t off = offsets[mid];
        const bool not_after = !range_ok(off, EVT_HEADER_SIZE, len) ||
                               rd_u64(buf + off + EVT_DATE_FILETIME) <= threshold;
        if (not_after) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

void VantrelReader::narrow_range(const PmlReader& reader, const CompiledFilter& f, int64_t& lo,
                                 int64_t& hi) const {
    // Leaves every match must satisfy: the root leaf, or those reached from
    // the root through AND nodes only.
    std::vector<bool> constraining(f.nodes.size(), false);
    // Depth-first walk from the root: AND nodes are opened, while every other node, or any node
    // recorded in leaf_nodes, is marked and not opened.
    std::vector<int> stack{f.root};
    while (!stack.empty()) {
        const int idx = stack.back();
        stack.pop_back();
        const TreeNode& n = f.nodes[static_cast<size_t>(idx)];
        if (n.type == NODE_AND && std::find(f.leaf_nodes.begin(), f.leaf_nodes.end(), idx) ==
                                      f.leaf_nodes.end()) {
            for (int c : n.children) stack.push_back(c);
        } else {
            constraining[static_cast<size_t>(idx)] = true;
        }
    }
    for (size_t k = 0; k < f.leaves.size(); ++k) {
        // Leaves under OR or NOT can be bypassed by a match, so they cannot narrow the range.
        if (!constraining[static_cast<size_t>(f.leaf_nodes[k])]) continue;
        const PreprocessedLeaf& leaf = f.leaves[k];
        const int64_t v = leaf.int_value;
        // Inequality excludes a point, not a range, so it cannot narrow.
        if (leaf.field_id == FID_TIMESTAMP && leaf.op_id != OP_ID_NE) {
            // Bisection is only sound when time stamps never decrease.
            if (!timestamps_ordered(reader)) continue;
            const uint64_t t = static_cast<uint64_t>(v);
            if (leaf.op_id == OP_ID_EQ) {
                // Equality keeps the run of equal stamps: a is its first event, and the search for
                // the end starts at a.
                const int64_t a = bisect_ge_timestamp(reader, lo, hi, t);
                hi = bisect_gt_timestamp(reader, a, hi, t);
                lo = a;
            } else if (leaf.op_id == OP_ID_GE) {
                lo = bisect_ge_timestamp(reader, lo, hi, t);
            } else if (leaf.op_id == OP_ID_LE) {
                hi = bisect_gt_timestamp(reader, lo, hi, t);
            }
        } else if (leaf.field_id == FID_EVENT_INDEX) {
            // next is the exclusive bound after v; it stays INT64_MAX to avoid overflow. Equality
            // with 5 narrows to [5, 6).
            const int64_t next = v == INT64_MAX ? v : v + 1;
            if (leaf.op_id == OP_ID_EQ) {
                lo = std::max(lo, v);
                hi = std::min(hi, next);
            } else if (leaf.op_id == OP_ID_GE) {
                lo = std::max(lo, v);
            } else if (leaf.op_id == OP_ID_LE) {
                hi = std::min(hi, next);
            }
        }
    }
}

std::vector<int64_t> VantrelReader::filter_events(const RawFilterNode* tree, int tz_offset_seconds,
                                                  int num_threads) const {
    Parser reader = parser();
    // No parser or no events yields an empty result.
    if (!reader || reader->event_count() == 0) return {};
    const int64_t n = static_cast<int64_t>(reader->event_offsets().size());
    // No filter returns every event index in order.
    if (tree == nullptr) {
        std::vector<int64_t> all(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
        return all;
    }
    CompiledFilter f;
    f.root = convert_tree_recursive(*reader, *tree, tz_offset_seconds, f);
    int64_t lo = 0, hi = n;
    narrow_range(*reader, f, lo, hi);
    // Narrowing can leave an empty range, for example disjoint timestamp bounds, and then nothing
    // is scanned.
    if (lo >= hi) return {};
    return run_filter(*reader, f, lo, hi, num_threads, tz_offset_seconds);
}

std::vector<int64_t> VantrelReader::run_filter(const PmlReader& reader, const CompiledFilter& f,
                                               int64_t lo, int64_t hi, int num_threads,
                                               int tz_offset_seconds) const {
    const int64_t n_events = static_cast<int64_t>(reader.event_offsets().size());
    // Event-index narrowing can push bounds outside [0, n_events), so they are clamped here.
    lo = std::max<int64_t>(lo, 0);
    hi = std::min(hi, n_events);
    if (lo >= hi) return {};
    // A tree with no rules, such as an AND without children, passes every event in the range.
    if (f.rules.empty()) {
        std::vector<int64_t> all;
        all.reserve(static_cast<size_t>(hi - lo));
        for (int64_t i = lo; i < hi; ++i) all.push_back(i);
        return all;
    }
    const ScanContext ctx = make_context(reader, tz_offset_seconds);
    const int threads = compute_thread_count(hi - lo, num_threads);
    // Integer division; the last slice absorbs the remainder: 10 events on 3 threads gives [0,3),
    // [3,6), [6,10).
    const int64_t chunk = (hi - lo) / threads;
    std::vector<WorkerResult> parts(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        parts[static_cast<size_t>(t)].lo = lo + t * chunk;
        parts[static_cast<size_t>(t)].hi = t + 1 == threads ? hi : lo + (t + 1) * chunk;
    }
    if (threads == 1) {
        // A single slice is scanned on the calling thread without spawning.
        worker_tree(ctx, f.nodes, f.rules, f.root, parts[0]);
    } else {
        // A worker that fails (out of memory) hands its error to the caller
        // instead of ending the process.
        std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        workers.reserve(static_cast<size_t>(threads));
        // Each slice writes only its own parts and errors entries, so the threads share no
        // writable state.
        auto run_slice = [&](size_t k) {
            try {
                worker_tree(ctx, f.nodes, f.rules, f.root, parts[k]);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        };
        for (size_t k = 0; k < parts.size(); ++k) {
            try {
                // std::thread reports a failure to start as std::system_error.
                workers.emplace_back(run_slice, k);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: scan the rest here
            }
        }
        // Slices with no thread are scanned here, on the calling thread, one after another.
        for (size_t k = workers.size(); k < parts.size(); ++k) run_slice(k);
        // Every thread is joined before any error is rethrown, so none outlives the locals it
        // references.
        for (std::thread& w : workers) w.join();
        // Only the first error in slice order is rethrown.
        for (const std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
    }
    size_t total = 0;
    for (const WorkerResult& p : parts) total += p.results.size();
    std::vector<int64_t> out;
    out.reserve(total);
    // Results are concatenated in slice order.
    for (const WorkerResult& p : parts) out.insert(out.end(), p.results.begin(), p.results.end());
    return out;
}
