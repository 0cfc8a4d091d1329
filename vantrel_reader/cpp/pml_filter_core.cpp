/*
 * Filters a capture's events by a tree of AND, OR and NOT nodes over rules, one worker slice [lo,
 * hi) at a time, and appends matching event indices to wr.results in ascending order. Trees made
 * only of header, process-index and event-index rules run through scan_slice with no per-event
 * state, and a lone header compare gets a loop specialised for its width and operator. Other trees
 * fill an EventData per event. In that path the operation name, result, path, category and detail
 * JSON are computed only when a rule first needs them, then cached behind flags that are reset for
 * every event. compute_thread_count decides how many slices the range is split into.
 */
#include "pml_filter_core.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "pml_consts.h"
#include "pml_detail_common.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace {

// Each worker gets at least this many events: 1,000,000 events give at most 5 workers.
constexpr int64_t EVENTS_PER_THREAD = 200000;
constexpr int MAX_THREADS = 64;
// Caps the initial reservation of a slice's result vector.
constexpr int64_t RESULT_RESERVE = 65536;

// Width 6 is the event class with the operation code after it (offsets 8
// to 13): read as 8 bytes and cut to 48 bits, inside the 52-byte header.
constexpr int CLASS_AND_OPERATION_SIZE = 6;
// Keeps the low 48 bits; on a little-endian host these are the six bytes at the field offset.
constexpr uint64_t CLASS_AND_OPERATION_MASK = 0xFFFFFFFFFFFFull;

// OP is a template argument, so the comparison folds at compile time. Any OP other than EQ, NE or
// LE is treated as GE. memcpy reads fields that may be unaligned, and the field is zero-extended
// to 64 bits before the compare.
template <typename T, int OP, uint64_t MASK = ~uint64_t{0}>
bool header_test(const uint8_t* evt, int field_offset, uint64_t value) {
    T raw;
    std::memcpy(&raw, evt + field_offset, sizeof raw);
    const uint64_t field = raw & MASK;
    if (OP == pml_pre::OP_ID_EQ) return field == value;
    if (OP == pml_pre::OP_ID_NE) return field != value;
    if (OP == pml_pre::OP_ID_LE) return field <= value;
    return field >= value;
}

// An unknown operator yields nullptr, which the rule evaluators treat as a match.
template <typename T, uint64_t MASK = ~uint64_t{0}>
HeaderTest header_test_by_op(int op_id) {
    switch (op_id) {
        case pml_pre::OP_ID_EQ: return header_test<T, pml_pre::OP_ID_EQ, MASK>;
        case pml_pre::OP_ID_NE: return header_test<T, pml_pre::OP_ID_NE, MASK>;
        case pml_pre::OP_ID_LE: return header_test<T, pml_pre::OP_ID_LE, MASK>;
        case pml_pre::OP_ID_GE: return header_test<T, pml_pre::OP_ID_GE, MASK>;
        default: return nullptr;
    }
}

// An unknown operator matches every event.
bool compare_signed(int op_id, int64_t field, int64_t value) {
    switch (op_id) {
        case pml_pre::OP_ID_EQ: return field == value;
        case pml_pre::OP_ID_NE: return field != value;
        case pml_pre::OP_ID_LE: return field <= value;
        case pml_pre::OP_ID_GE: return field >= value;
        default: return true;
    }
}

// An empty substring matches any text, and a text shorter than the substring cannot contain it.
// Otherwise the search ignores letter case. Regex rules use the worker's own matcher.
bool match_text(const TreeRule& rule, const std::string& text, EventData& ed) {
    if (rule.is_substr) {
        if (rule.plain_substr.empty()) return true;
        if (text.size() < rule.plain_substr.size()) return false;
        return pml_pre::ci_contains(text, rule.plain_substr);
    }
    return ed.matcher->search(rule.regex, text);
}

// A sparse mask is a sorted list searched by binary search. A dense mask holds one byte per
// process index: an empty mask matches every process, and an index past its end matches none.
bool process_matches(const TreeRule& rule, uint32_t proc_idx) {
    if (rule.proc_mask_sparse)
        return std::binary_search(rule.proc_match_sorted.begin(), rule.proc_match_sorted.end(),
                                  proc_idx);
    if (rule.proc_mask_data.empty()) return true;
    if (proc_idx >= rule.proc_mask_data.size()) return false;
    return rule.proc_mask_data[proc_idx] != 0;
}

// This function and the four below compute a text once per event and reuse it while its resolved
// flag stays set.
const std::string& operation_text(const ScanContext& ctx, EventData& ed) {
    if (!ed.op_name_resolved) {
        ed.op_name = filter_operation_name(ctx, ed);
        ed.op_name_resolved = true;
    }
    return ed.op_name;
}

const std::string& result_text(const ScanContext& ctx, EventData& ed) {
    if (!ed.result_name_resolved) {
        ed.result_name = pml_fmt::format_result(ed.result_code, *ctx.err_lut);
        ed.result_name_resolved = true;
    }
    return ed.result_name;
}

const std::string& path_text(const ScanContext& ctx, EventData& ed) {
    if (!ed.path_resolved) {
        extract_path_into(ed.path, ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class,
                          ed.operation, ed.stacktrace_depth, ed.details_size, ctx.pvoid_size);
        ed.path_resolved = true;
    }
    return ed.path;
}

const std::string& category_text(const ScanContext& ctx, EventData& ed) {
    if (!ed.category_resolved) {
        ed.category = resolve_category(ctx, ed.event_class, ed.operation);
        ed.category_resolved = true;
    }
    return ed.category;
}

// The detail JSON also takes the capture's pointer width and timezone offset from the scan
// context.
const std::string& detail_text(const ScanContext& ctx, EventData& ed) {
    if (!ed.detail_resolved) {
        ed.detail_json = extract_detail_json(ctx.buf, ctx.buf_len, ed.event_offset,
                                             ed.event_class, ed.operation, ed.tid,
                                             ed.stacktrace_depth, ed.details_size,
                                             ctx.pvoid_size, ctx.tz_offset_seconds);
        ed.detail_resolved = true;
    }
    return ed.detail_json;
}

// Rules that need nothing but the event header and its index.
bool is_cheap_rule(const TreeRule& rule) {
    // These four rule types read only the event header and its index.
    return rule.type == RULE_HEADER_COMPARE || rule.type == RULE_PROCESS_MASK ||
           rule.type == RULE_EVENT_INDEX || rule.type == RULE_ALWAYS_TRUE;
}

inline bool eval_cheap_rule(const TreeRule& rule, const uint8_t* evt, int64_t index) {
    switch (rule.type) {
        case RULE_HEADER_COMPARE:
            return rule.header_test == nullptr ||
                   rule.header_test(evt, rule.field_offset, rule.int_value);
        case RULE_PROCESS_MASK:
            return process_matches(rule, rd_u32(evt + EVT_PROCESS_INDEX));
        case RULE_EVENT_INDEX:
            return compare_signed(rule.op_id, index, static_cast<int64_t>(rule.int_value));
        default:
            return true;
    }
}

// Tree evaluation for trees of cheap rules whose indices were checked once
// before the scan.
bool eval_cheap(const TreeNode* nodes, const TreeRule* rules, int node_idx, const uint8_t* evt,
                int64_t index) {
    // No index checks are made here; cheap_tree has already checked every index. A NOT node with
    // no child is true.
    const TreeNode& node = nodes[node_idx];
    switch (node.type) {
        case NODE_RULE:
            return eval_cheap_rule(rules[node.rule_idx], evt, index);
        case NODE_AND:
            for (int c : node.children)
                if (!eval_cheap(nodes, rules, c, evt, index)) return false;
            return true;
        case NODE_OR:
            for (int c : node.children)
                if (eval_cheap(nodes, rules, c, evt, index)) return true;
            return false;
        case NODE_NOT:
            return node.children.empty() || !eval_cheap(nodes, rules, node.children[0], evt, index);
        default:
            return true;
    }
}

// True when every index of the tree is in range and every rule is cheap.
bool cheap_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int idx,
                int depth = 0) {
    // A depth over 10000 or an index out of range marks the tree as not cheap, so it goes through
    // eval_tree instead.
    if (idx < 0 || static_cast<size_t>(idx) >= nodes.size() || depth > 10000) return false;
    const TreeNode& node = nodes[static_cast<size_t>(idx)];
    if (node.type == NODE_RULE)
        return node.rule_idx >= 0 && static_cast<size_t>(node.rule_idx) < rules.size() &&
               is_cheap_rule(rules[static_cast<size_t>(node.rule_idx)]);
    // Node types other than AND, OR, NOT and RULE are never treated as cheap.
    if (node.type != NODE_AND && node.type != NODE_OR && node.type != NODE_NOT) return false;
    for (int c : node.children)
        if (!cheap_tree(nodes, rules, c, depth + 1)) return false;
    return true;
}

// Events lie hundreds of bytes apart and a test's outcome steers the code
// that follows, so the processor cannot run ahead to the next headers by
// itself: each scan asks for the header a few events ahead.
constexpr int64_t PREFETCH_EVENTS = 12;

// Skips indices past the slice end and offsets whose header would not fit in the buffer.
inline void prefetch_header(const ScanContext& ctx, int64_t i, int64_t hi) {
    if (i >= hi) return;
    const int64_t off = ctx.offsets[i];
    if (range_ok(off, EVT_HEADER_SIZE, ctx.buf_len)) __builtin_prefetch(ctx.buf + off);
}

// Asks for the first line of the detail area of event i, whose header was
// asked for earlier.
inline void prefetch_detail(const ScanContext& ctx, int64_t i, int64_t hi) {
    if (i >= hi) return;
    const int64_t off = ctx.offsets[i];
    if (!range_ok(off, EVT_HEADER_SIZE, ctx.buf_len)) return;
    // The detail area follows the header and a stack trace of `depth` pointers. With depth 3 and
    // 8-byte pointers it starts at off + EVT_HEADER_SIZE + 24.
    const int64_t detail = off + EVT_HEADER_SIZE +
                           int64_t{rd_u16(ctx.buf + off + EVT_STACKTRACE_DEPTH)} * ctx.pvoid_size;
    if (detail < ctx.buf_len) __builtin_prefetch(ctx.buf + detail);
}

template <typename Test>
void scan_slice(const ScanContext& ctx, WorkerResult& wr, Test&& test) {
    const int64_t* offsets = ctx.offsets;
    const uint8_t* buf = ctx.buf;
    const int64_t len = ctx.buf_len;
    // Events whose header does not fit in the buffer are skipped and never match.
    for (int64_t i = wr.lo; i < wr.hi; ++i) {
        prefetch_header(ctx, i + PREFETCH_EVENTS, wr.hi);
        const int64_t off = offsets[i];
        if (!range_ok(off, EVT_HEADER_SIZE, len)) continue;
        if (test(buf + off, i)) wr.results.push_back(i);
    }
}

// A lone header compare, with the compare inlined into the loop: the
// commonest filter runs at the speed of reading one field per event.
template <typename T, int OP, uint64_t MASK>
void scan_header_compare(const ScanContext& ctx, const TreeRule& rule, WorkerResult& wr) {
    // The field offset and the value are copied into the lambda, so the loop does not read them
    // back from the rule.
    const int offset = rule.field_offset;
    const uint64_t value = rule.int_value;
    scan_slice(ctx, wr, [offset, value](const uint8_t* evt, int64_t) {
        return header_test<T, OP, MASK>(evt, offset, value);
    });
}

template <typename T, uint64_t MASK = ~uint64_t{0}>
bool scan_header_compare_by_op(const ScanContext& ctx, const TreeRule& rule, WorkerResult& wr) {
    switch (rule.op_id) {
        case pml_pre::OP_ID_EQ: scan_header_compare<T, pml_pre::OP_ID_EQ, MASK>(ctx, rule, wr); return true;
        case pml_pre::OP_ID_NE: scan_header_compare<T, pml_pre::OP_ID_NE, MASK>(ctx, rule, wr); return true;
        case pml_pre::OP_ID_LE: scan_header_compare<T, pml_pre::OP_ID_LE, MASK>(ctx, rule, wr); return true;
        case pml_pre::OP_ID_GE: scan_header_compare<T, pml_pre::OP_ID_GE, MASK>(ctx, rule, wr); return true;
        default: return false;
    }
}

// Returns false when no specialised loop ran (another rule type, field width or operator), and the
// caller then falls back to the general lambda.
bool scan_single_header_compare(const ScanContext& ctx, const TreeRule& rule, WorkerResult& wr) {
    if (rule.type != RULE_HEADER_COMPARE) return false;
    switch (rule.field_size) {
        case 2: return scan_header_compare_by_op<uint16_t>(ctx, rule, wr);
        case 4: return scan_header_compare_by_op<uint32_t>(ctx, rule, wr);
        case 8: return scan_header_compare_by_op<uint64_t>(ctx, rule, wr);
        case CLASS_AND_OPERATION_SIZE:
            return scan_header_compare_by_op<uint64_t, CLASS_AND_OPERATION_MASK>(ctx, rule, wr);
        default: return false;
    }
}

// Text rules call the lazy getters, so a text is built only for events that reach such a rule.
bool eval_rule(const TreeRule& rule, const ScanContext& ctx, EventData& ed) {
    switch (rule.type) {
        case RULE_HEADER_COMPARE:
            return rule.header_test == nullptr ||
                   rule.header_test(ed.evt, rule.field_offset, rule.int_value);
        case RULE_PROCESS_MASK:
            return process_matches(rule, ed.proc_idx);
        case RULE_OPERATION_TEXT:
            return match_text(rule, operation_text(ctx, ed), ed);
        case RULE_RESULT_TEXT:
            return match_text(rule, result_text(ctx, ed), ed);
        case RULE_PATH_TEXT:
            return match_text(rule, path_text(ctx, ed), ed);
        case RULE_CATEGORY_TEXT:
            return match_text(rule, category_text(ctx, ed), ed);
        case RULE_DETAIL_TEXT:
            return match_text(rule, detail_text(ctx, ed), ed);
        case RULE_EVENT_INDEX:
            return compare_signed(rule.op_id, ed.event_index, static_cast<int64_t>(rule.int_value));
        default:
            return true;
    }
}

}  // namespace

// The same width and operator table, used to attach a test function to a rule. Unknown widths or
// operators give nullptr.
HeaderTest header_test_for(int field_size, int op_id) {
    switch (field_size) {
        case 2: return header_test_by_op<uint16_t>(op_id);
        case 4: return header_test_by_op<uint32_t>(op_id);
        case 8: return header_test_by_op<uint64_t>(op_id);
        case CLASS_AND_OPERATION_SIZE:
            return header_test_by_op<uint64_t, CLASS_AND_OPERATION_MASK>(op_id);
        default: return nullptr;
    }
}

// A file-system operation with sub-operations takes its name from the sub-operation table, keyed
// by the first detail byte when that byte is nonzero. A sub-operation missing from that table
// gives "<Unknown>". A network operation gets "TCP " or "UDP " in front, chosen by bit 4 of its
// first detail byte, but only when the detail has at least 2 bytes. For example, a first byte of
// 0x04 gives "TCP " + name.
std::string filter_operation_name(const ScanContext& ctx, const EventData& ed) {
    auto it = ctx.op_lut->find(lut_key(ed.event_class, ed.operation));
    if (it == ctx.op_lut->end()) return "<Unknown: " + std::to_string(ed.operation) + ">";
    const int64_t detail_off =
        ed.event_offset + EVT_HEADER_SIZE + int64_t{ctx.pvoid_size} * ed.stacktrace_depth;
    if (ed.event_class == EC_FILE_SYSTEM && fs_has_sub_op(ed.operation)) {
        if (ed.details_size != 0 && range_ok(detail_off, 1, ctx.buf_len)) {
            const uint8_t sub = ctx.buf[detail_off];
            if (sub != 0) {
                auto s = ctx.sub_op_lut->find(lut_key(ed.operation, sub));
                return s != ctx.sub_op_lut->end() ? s->second : std::string("<Unknown>");
            }
        }
    } else if (ed.event_class == EC_NETWORK) {
        if (ed.details_size >= 2 && range_ok(detail_off, 2, ctx.buf_len))
            return ((ctx.buf[detail_off] & NET_FLAG_TCP) ? "TCP " : "UDP ") + it->second;
    }
    return it->second;
}

int compute_thread_count(int64_t range_size, int requested) {
    if (requested <= 0) {
        // hardware_concurrency may report 0, and then a single thread is used; the 2^30 bound
        // keeps the count inside an int.
        const unsigned hw = std::thread::hardware_concurrency();
        requested = hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, 1u << 30));
    }
    int cap = static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(range_size)));
    cap = std::min(cap, MAX_THREADS);
    const int64_t by_size = std::max<int64_t>(range_size / EVENTS_PER_THREAD, 1);
    // For example, 1,000,000 events with 16 requested give min(64, 5, 16) = 5, and 100 events give
    // 1.
    int64_t n = std::min<int64_t>({cap, by_size, requested});
    // A result of zero or less, as for an empty range, becomes 1.
    return n <= 0 ? 1 : static_cast<int>(n);
}

// A node or rule index out of range counts as a match. AND and OR stop at the first child that
// decides them, so text rules after that child are never resolved for the event.
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
               int node_idx, const ScanContext& ctx, EventData& ed) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& node = nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NODE_AND:
            for (int c : node.children)
                if (!eval_tree(nodes, rules, c, ctx, ed)) return false;
            return true;
        case NODE_OR:
            for (int c : node.children)
                if (eval_tree(nodes, rules, c, ctx, ed)) return true;
            return false;
        case NODE_NOT:
            if (node.children.empty()) return true;
            return !eval_tree(nodes, rules, node.children[0], ctx, ed);
        case NODE_RULE:
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= rules.size()) return true;
            return eval_rule(rules[static_cast<size_t>(node.rule_idx)], ctx, ed);
        default:
            return true;
    }
}

void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes,
                 const std::vector<TreeRule>& rules, int root_idx, WorkerResult& wr) {
    wr.results.reserve(static_cast<size_t>(std::min<int64_t>(wr.hi - wr.lo, RESULT_RESERVE)));
    // A tree made only of cheap rules never touches EventData or any text.
    if (cheap_tree(nodes, rules, root_idx)) {
        // Header, process and index tests: no texts, no per-event state.
        const TreeNode& root = nodes[static_cast<size_t>(root_idx)];
        if (root.type == NODE_RULE) {
            const TreeRule& rule = rules[static_cast<size_t>(root.rule_idx)];
            if (scan_single_header_compare(ctx, rule, wr)) return;
            scan_slice(ctx, wr, [&rule](const uint8_t* evt, int64_t i) {
                return eval_cheap_rule(rule, evt, i);
            });
        } else {
            const TreeNode* n = nodes.data();
            const TreeRule* r = rules.data();
            scan_slice(ctx, wr, [n, r, root_idx](const uint8_t* evt, int64_t i) {
                return eval_cheap(n, r, root_idx, evt, i);
            });
        }
        return;
    }
    // The matcher and EventData live for the whole slice and are reused across events.
    RegexMatcher matcher;
    EventData ed;
    ed.matcher = &matcher;
    for (int64_t i = wr.lo; i < wr.hi; ++i) {
        // Headers are requested 24 events ahead, so by the time event i + 12's detail is
        // requested, its stack depth has already been fetched.
        prefetch_header(ctx, i + 2 * PREFETCH_EVENTS, wr.hi);
        prefetch_detail(ctx, i + PREFETCH_EVENTS, wr.hi);
        const int64_t off = ctx.offsets[i];
        if (!range_ok(off, EVT_HEADER_SIZE, ctx.buf_len)) continue;
        const uint8_t* evt = ctx.buf + off;
        ed.event_index = i;
        ed.evt = evt;
        ed.event_offset = off;
        ed.proc_idx = rd_u32(evt + EVT_PROCESS_INDEX);
        ed.event_class = rd_u32(evt + EVT_EVENT_CLASS);
        ed.operation = rd_u16(evt + EVT_OPERATION);
        ed.result_code = rd_u32(evt + EVT_RESULT);
        ed.stacktrace_depth = rd_u16(evt + EVT_STACKTRACE_DEPTH);
        ed.details_size = rd_u32(evt + EVT_DETAILS_SIZE);
        ed.tid = rd_u32(evt + EVT_THREAD_ID);
        // Resetting the flags keeps the previous event's cached texts from being used again.
        ed.op_name_resolved = false;
        ed.result_name_resolved = false;
        ed.path_resolved = false;
        ed.category_resolved = false;
        ed.detail_resolved = false;
        if (eval_tree(nodes, rules, root_idx, ctx, ed)) wr.results.push_back(i);
    }
}
