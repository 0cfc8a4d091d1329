#include "filter/pml_filter_scan.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <cstring>
#include <thread>

#include "events/pml_consts.h"
#include "details/pml_details.h"
#include "capture/pml_fault_guard.h"
#include "filter/pml_filter_values.h"
#include "events/pml_format.h"
#include "capture/pml_pieces.h"

namespace {

constexpr int64_t EVENTS_PER_THREAD = 200000;
// Text rules cost far more per event than header tests: their scans split
// over the threads from fewer events.
constexpr int64_t TEXT_EVENTS_PER_THREAD = 10000;
constexpr int MAX_THREADS = 64;
constexpr int64_t RESULT_RESERVE = 65536;

// Width 6 is read as 8 bytes and cut to 48 bits, inside the 52-byte header.
constexpr uint64_t CLASS_AND_OPERATION_MASK = 0xFFFFFFFFFFFFull;

template <typename T, FilterOp OP, uint64_t MASK = ~uint64_t{0}>
bool header_test(const uint8_t* evt, int field_offset, uint64_t value) {
    T raw;
    std::memcpy(&raw, evt + field_offset, sizeof raw);
    const uint64_t field = raw & MASK;
    if (OP == FilterOp::Eq) return field == value;
    if (OP == FilterOp::Ne) return field != value;
    if (OP == FilterOp::Le) return field <= value;
    return field >= value;
}

template <typename T, uint64_t MASK = ~uint64_t{0}>
HeaderTest header_test_by_op(FilterOp op) {
    switch (op) {
        case FilterOp::Eq: return header_test<T, FilterOp::Eq, MASK>;
        case FilterOp::Ne: return header_test<T, FilterOp::Ne, MASK>;
        case FilterOp::Le: return header_test<T, FilterOp::Le, MASK>;
        case FilterOp::Ge: return header_test<T, FilterOp::Ge, MASK>;
        default: return nullptr;
    }
}

bool process_matches(const TreeRule& rule, uint32_t proc_idx) {
    if (rule.proc_mask_sparse)
        return rule.proc_default !=
               std::binary_search(rule.proc_sorted.begin(), rule.proc_sorted.end(), proc_idx);
    if (proc_idx >= rule.proc_mask.size()) return rule.proc_default;
    return rule.proc_mask[proc_idx] != 0;
}

// A detail member's value against the rule: by number when both read as
// numbers, else as text; the order operators need numbers.
bool member_matches(const TreeRule& rule, std::string_view value, RegexMatcher& matcher) {
    long double v = 0;
    const bool numeric = rule.value_is_number && pml_filter::read_decimal(value, v);
    switch (rule.text.op) {
        case FilterOp::Le: return numeric && v <= rule.number;
        case FilterOp::Ge: return numeric && v >= rule.number;
        case FilterOp::Eq:
            if (numeric) return v == rule.number;
            break;
        case FilterOp::Ne:
            if (numeric) return v != rule.number;
            break;
        default: break;
    }
    return rule.text.matches(value, matcher);
}

// Rules that need nothing but the event header and its index.
bool is_cheap_rule(const TreeRule& rule) {
    return rule.kind == RuleKind::HeaderCompare || rule.kind == RuleKind::ProcessMask ||
           rule.kind == RuleKind::EventIndex || rule.kind == RuleKind::AlwaysTrue;
}

inline bool eval_cheap_rule(const TreeRule& rule, const uint8_t* evt, int64_t index) {
    switch (rule.kind) {
        case RuleKind::HeaderCompare:
            return rule.header_test == nullptr ||
                   rule.header_test(evt, rule.field_offset, rule.int_value);
        case RuleKind::ProcessMask:
            return process_matches(rule, rd_u32(evt + EVT_PROCESS_INDEX));
        case RuleKind::EventIndex:
            return compare_signed(rule.op, index, static_cast<int64_t>(rule.int_value));
        default:
            return true;
    }
}

// True when every rule of the tree is cheap.
bool cheap_tree(const CompiledFilter& f) {
    return std::all_of(f.rules.begin(), f.rules.end(), is_cheap_rule);
}

// Tree evaluation for trees of cheap rules.
bool eval_cheap(const TreeNode* nodes, const TreeRule* rules, int node_idx, const uint8_t* evt,
                int64_t index) {
    const TreeNode& node = nodes[node_idx];
    switch (node.kind) {
        case NodeKind::Rule:
            return eval_cheap_rule(rules[node.rule], evt, index);
        case NodeKind::And:
            for (int c : node.children)
                if (!eval_cheap(nodes, rules, c, evt, index)) return false;
            return true;
        case NodeKind::Or:
            for (int c : node.children)
                if (eval_cheap(nodes, rules, c, evt, index)) return true;
            return false;
        case NodeKind::Not:
            return node.children.empty() || !eval_cheap(nodes, rules, node.children[0], evt, index);
    }
    return true;
}

// The values of the event under test, as the columns show them; texts are
// derived on first need.
class EventUnderTest {
public:
    EventUnderTest(RegexMatcher& matcher, const EndpointNames& names, int tz)
        : matcher_(matcher), paths_(names), tz_(tz) {}

    void load(const EventSource& src, int64_t index, int64_t off, int64_t end) {
        view_.load(src, index, off, end);
        operation_done_ = result_done_ = stored_done_ = path_done_ =
            category_done_ = detail_done_ = false;
    }
    const EventView& view() const { return view_; }

    bool matches(const TreeRule& rule, std::string_view text) {
        return rule.text.matches(text, matcher_);
    }
    bool member_matches(const TreeRule& rule) {
        if (!rule.member_operations.may_have(view_.event_class(), view_.operation(), rule.member))
            return false;
        const int64_t length = event_detail_member(member_, view_, tz_, rule.member);
        return length >= 0 &&
               ::member_matches(rule, {member_.data(), static_cast<size_t>(length)}, matcher_);
    }

    std::string event_class() const { return pml_fmt::format_event_class(view_.event_class()); }
    const std::string& operation() {
        if (!operation_done_) {
            operation_ = operation_name(operation_code(view_));
            operation_done_ = true;
        }
        return operation_;
    }
    const std::string& result() {
        if (!result_done_) {
            result_ = pml_fmt::format_result(view_.result(), name_tables().errors);
            result_done_ = true;
        }
        return result_;
    }
    // A path shown as it is stored is tested where it lies: UTF-16 by an
    // ASCII literal as it is; other paths by path_matches_built. Inlined
    // into each scan loop, which calls it for every event.
    [[gnu::always_inline]] bool path_matches(const TreeRule& rule) {
        if (rule.text.ascii_literal) {
            const StoredText* stored = stored_path();
            if (stored && !stored->one_byte)
                return rule.text.matches_utf16(stored->data, stored->count);
        }
        return path_matches_built(rule);
    }
    // The rest of path_matches, kept apart so that the common case stays
    // small: the UTF-16 parts of a directory query's path are tested put
    // together, any other path as the text of path().
    [[gnu::noinline]] bool path_matches_built(const TreeRule& rule) {
        if (rule.text.ascii_literal && !has_stored_ && !path_done_) {
            StoredText built;
            if (paths_.built_utf16(view_, built))
                return rule.text.matches_utf16(built.data, built.count);
        }
        return matches(rule, path());
    }
    // The path as stored, or null when the row shows it otherwise.
    const StoredText* stored_path() {
        if (!stored_done_) {
            has_stored_ = event_stored_path(view_, stored_);
            stored_done_ = true;
        }
        return has_stored_ ? &stored_ : nullptr;
    }
    // A path shown as it is stored in ASCII is tested where it lies (or
    // narrowed from UTF-16 into a buffer), without building its text.
    std::string_view path() {
        if (path_done_) return path_view_;
        path_done_ = true;
        if (const StoredText* found = stored_path()) {
            const StoredText& stored = *found;
            if (stored.one_byte) {
                int64_t n = stored.count;
                while (n > 0 && stored.data[n - 1] == 0) --n;
                return path_view_ = {reinterpret_cast<const char*>(stored.data),
                                     static_cast<size_t>(n)};
            }
            if (narrowed_.size() < static_cast<size_t>(stored.count))
                narrowed_.resize(static_cast<size_t>(stored.count));
            const int64_t n = narrow_ascii_utf16le(stored.data, stored.count, &narrowed_[0]);
            if (n >= 0) return path_view_ = {narrowed_.data(), static_cast<size_t>(n)};
        }
        return path_view_ = paths_.path(view_);
    }
    std::string_view category() {
        if (!category_done_) {
            category_ = event_category_text(view_);
            category_done_ = true;
        }
        return category_;
    }
    std::string_view detail() {
        if (!detail_done_) {
            detail_len_ = event_detail_json(detail_, view_, tz_);
            detail_done_ = true;
        }
        return {detail_.data(), detail_len_};
    }

private:
    RegexMatcher& matcher_;
    EventPaths paths_;
    const int tz_;
    EventView view_;
    bool operation_done_ = false, result_done_ = false,
         stored_done_ = false, has_stored_ = false, path_done_ = false, category_done_ = false,
         detail_done_ = false;
    StoredText stored_;
    std::string operation_, result_;
    std::string_view category_;  // kept by the tables
    std::string_view path_view_;
    std::string narrowed_;  // ASCII UTF-16 paths as bytes; its size only grows
    std::string detail_;  // the detail is its first detail_len_ bytes
    size_t detail_len_ = 0;
    std::string member_;  // a detail member's value: its first bytes
};

bool eval_rule(const TreeRule& rule, EventUnderTest& e) {
    switch (rule.kind) {
        case RuleKind::HeaderCompare:
            return rule.header_test == nullptr ||
                   rule.header_test(e.view().header(), rule.field_offset, rule.int_value);
        case RuleKind::ProcessMask: return process_matches(rule, e.view().process_index());
        case RuleKind::EventIndex:
            return compare_signed(rule.op, e.view().index(), static_cast<int64_t>(rule.int_value));
        case RuleKind::EventClassText: return e.matches(rule, e.event_class());
        case RuleKind::OperationText: return e.matches(rule, e.operation());
        case RuleKind::ResultText: return e.matches(rule, e.result());
        case RuleKind::PathText: return e.path_matches(rule);
        case RuleKind::CategoryText: return e.matches(rule, e.category());
        case RuleKind::DetailText: return e.matches(rule, e.detail());
        case RuleKind::DetailMember: return e.member_matches(rule);
        case RuleKind::AlwaysTrue: return true;
    }
    return true;
}

bool eval_tree(const CompiledFilter& f, int node_idx, EventUnderTest& e) {
    const TreeNode& node = f.nodes[static_cast<size_t>(node_idx)];
    switch (node.kind) {
        case NodeKind::And:
            for (int c : node.children)
                if (!eval_tree(f, c, e)) return false;
            return true;
        case NodeKind::Or:
            for (int c : node.children)
                if (eval_tree(f, c, e)) return true;
            return false;
        case NodeKind::Not:
            return node.children.empty() || !eval_tree(f, node.children[0], e);
        case NodeKind::Rule:
            return eval_rule(f.rules[static_cast<size_t>(node.rule)], e);
    }
    return true;
}

// A range of events [lo, hi) and the matches found in it: their indices,
// or only their number when the scan counts.
struct Slice {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
    int64_t count = 0;
};

// Where a scan puts a match.
struct KeepIndices {
    std::vector<int64_t>& out;
    void add(int64_t i) { out.push_back(i); }
};
struct CountOnly {
    int64_t& count;
    void add(int64_t) { ++count; }
};

template <typename Out, typename Test>
void scan_range(const EventSource& src, int64_t lo, int64_t hi, Out out, Test&& test) {
    for (int64_t i = lo; i < hi; ++i) {
        if (i + PREFETCH_EVENTS < hi) {
            const int64_t ahead = src.header_offset(i + PREFETCH_EVENTS);
            if (ahead >= 0) __builtin_prefetch(src.buf + ahead);
        }
        const int64_t off = src.header_offset(i);
        if (off >= 0 && test(src.buf + off, i)) out.add(i);
    }
}

// scan_range for offsets read in place (each one a valid record's) and a
// test cheaper than a mispredicted branch: the outcome is added, not
// branched on, so that matches at random cost nothing more.
template <typename Test>
void scan_in_place(const EventSource& src, int64_t lo, int64_t hi, CountOnly out, Test&& test) {
    int64_t count = 0;
    for (int64_t i = lo; i < hi; ++i) {
        if (i + PREFETCH_EVENTS < hi)
            __builtin_prefetch(src.buf + src.offsets.in_place_entry(i + PREFETCH_EVENTS));
        count += test(src.buf + src.offsets.in_place_entry(i), i);
    }
    out.count += count;
}

template <typename Test>
void scan_in_place(const EventSource& src, int64_t lo, int64_t hi, KeepIndices out, Test&& test) {
    // Every index is written; the end moves past it only when it matched.
    constexpr int64_t BLOCK = 4096;
    for (int64_t start = lo; start < hi; start += BLOCK) {
        const int64_t end = std::min(hi, start + BLOCK);
        const size_t base = out.out.size();
        out.out.resize(base + static_cast<size_t>(end - start));
        int64_t* kept = out.out.data() + base;
        size_t n = 0;
        for (int64_t i = start; i < end; ++i) {
            if (i + PREFETCH_EVENTS < hi)
                __builtin_prefetch(src.buf + src.offsets.in_place_entry(i + PREFETCH_EVENTS));
            kept[n] = i;
            n += test(src.buf + src.offsets.in_place_entry(i), i);
        }
        out.out.resize(base + n);
    }
}

// A lone header compare, with the compare inlined into the loop: the
// commonest filter runs at the speed of reading one field per event.
template <typename T, FilterOp OP, uint64_t MASK, typename Out>
void scan_header_compare(const EventSource& src, const TreeRule& rule, int64_t lo, int64_t hi,
                         Out out) {
    const int offset = rule.field_offset;
    const uint64_t value = rule.int_value;
    auto test = [offset, value](const uint8_t* evt, int64_t) {
        return header_test<T, OP, MASK>(evt, offset, value);
    };
    if (src.offsets.in_place())
        scan_in_place(src, lo, hi, out, test);
    else
        scan_range(src, lo, hi, out, test);
}

template <typename T, uint64_t MASK = ~uint64_t{0}, typename Out>
bool scan_header_compare_by_op(const EventSource& src, const TreeRule& rule, int64_t lo,
                               int64_t hi, Out out) {
    switch (rule.op) {
        case FilterOp::Eq: scan_header_compare<T, FilterOp::Eq, MASK>(src, rule, lo, hi, out); return true;
        case FilterOp::Ne: scan_header_compare<T, FilterOp::Ne, MASK>(src, rule, lo, hi, out); return true;
        case FilterOp::Le: scan_header_compare<T, FilterOp::Le, MASK>(src, rule, lo, hi, out); return true;
        case FilterOp::Ge: scan_header_compare<T, FilterOp::Ge, MASK>(src, rule, lo, hi, out); return true;
        default: return false;
    }
}

template <typename Out>
bool scan_single_header_compare(const EventSource& src, const TreeRule& rule, int64_t lo,
                                int64_t hi, Out out) {
    if (rule.kind != RuleKind::HeaderCompare) return false;
    switch (rule.field_size) {
        case 2: return scan_header_compare_by_op<uint16_t, ~uint64_t{0}>(src, rule, lo, hi, out);
        case 4: return scan_header_compare_by_op<uint32_t, ~uint64_t{0}>(src, rule, lo, hi, out);
        case 8: return scan_header_compare_by_op<uint64_t, ~uint64_t{0}>(src, rule, lo, hi, out);
        case CLASS_AND_OPERATION_SIZE:
            return scan_header_compare_by_op<uint64_t, CLASS_AND_OPERATION_MASK>(src, rule, lo, hi,
                                                                                 out);
        default: return false;
    }
}

// Between chunks of this many events a worker looks whether its scan was
// cancelled or another worker failed: fewer for text rules, whose events
// may each take milliseconds.
constexpr int64_t CHECK_EVENTS = 1 << 16;
constexpr int64_t CHECK_TEXT_EVENTS = 16;

// What the workers of one scan share besides the filter: the reason to stop.
struct ScanStop {
    const ScanCanceller* canceller = nullptr;
    uint64_t generation = 0;   // the canceller's generation when the scan began
    std::atomic<bool> failed{false};  // a worker failed: the others stop

    // True when the scan should end; throws when it was cancelled.
    bool check() const {
        if (canceller && canceller->generation() != generation)
            throw std::runtime_error("filter cancelled");
        return failed.load(std::memory_order_relaxed);
    }
};

// Calls scan(lo, hi) over the slice in chunks of `step` events, looking
// between chunks whether the scan should stop.
template <typename Scan>
void in_chunks(const Slice& s, int64_t step, const ScanStop& stop, Scan&& scan) {
    for (int64_t lo = s.lo; lo < s.hi; lo += step) {
        if (stop.check()) return;
        scan(lo, std::min(s.hi, lo + step));
    }
}

// A detail member rule that every match must pass (the root, or a child of
// a root AND), or null. Events whose class and operation never show its
// member are passed over from their header alone.
const TreeRule* required_member_rule(const CompiledFilter& f) {
    const TreeNode& root = f.nodes[static_cast<size_t>(f.root)];
    auto member_rule = [&f](const TreeNode& node) -> const TreeRule* {
        if (node.kind != NodeKind::Rule) return nullptr;
        const TreeRule& rule = f.rules[static_cast<size_t>(node.rule)];
        return rule.kind == RuleKind::DetailMember ? &rule : nullptr;
    };
    if (root.kind == NodeKind::And) {
        for (int c : root.children)
            if (const TreeRule* rule = member_rule(f.nodes[static_cast<size_t>(c)])) return rule;
        return nullptr;
    }
    return member_rule(root);
}

bool may_have_member(const TreeRule& rule, const uint8_t* evt) {
    return rule.member_operations.may_have(rd_u32(evt + EVT_EVENT_CLASS),
                                           rd_u16(evt + EVT_OPERATION), rule.member);
}

// How a scan of a tree with text rules takes an event. What the header
// alone tells decides first, before the detail is fetched: the leaves of a
// root AND that read only the header, and whether the event may show a
// detail member every match has. Then the rest of the tree.
struct TextScanPlan {
    std::vector<const TreeRule*> header_rules;
    const TreeRule* member = nullptr;
    std::vector<int> rest;  // nodes every match passes besides header_rules
};

TextScanPlan text_scan_plan(const CompiledFilter& f) {
    TextScanPlan plan;
    plan.member = required_member_rule(f);
    const TreeNode& root = f.nodes[static_cast<size_t>(f.root)];
    if (root.kind != NodeKind::And) {
        plan.rest.push_back(f.root);
        return plan;
    }
    for (int c : root.children) {
        const TreeNode& child = f.nodes[static_cast<size_t>(c)];
        const TreeRule* rule =
            child.kind == NodeKind::Rule ? &f.rules[static_cast<size_t>(child.rule)] : nullptr;
        if (rule && is_cheap_rule(*rule))
            plan.header_rules.push_back(rule);
        else
            plan.rest.push_back(c);
    }
    return plan;
}

// The offsets of the events a text scan has asked for ahead (-1 for a
// record that is not readable), kept from when their headers are asked
// for until the scan reaches them, and whether each is passed over.
class OffsetsAhead {
public:
    void put(int64_t i, int64_t off) {
        offsets_[slot(i)] = off;
        passed_over_[slot(i)] = off < 0;
    }
    void pass_over(int64_t i) { passed_over_[slot(i)] = true; }
    int64_t at(int64_t i) const { return offsets_[slot(i)]; }
    bool passed_over(int64_t i) const { return passed_over_[slot(i)]; }

private:
    static constexpr size_t SIZE = 32;  // a power of two
    static_assert(SIZE > 2 * PREFETCH_EVENTS, "holds every event asked for ahead");
    static size_t slot(int64_t i) { return static_cast<size_t>(i) & (SIZE - 1); }
    int64_t offsets_[SIZE] = {};
    bool passed_over_[SIZE] = {};
};

// The detail lines asked for ahead of an event whose texts are tested: a
// path lies in the detail's first lines and is read whole.
constexpr int TESTED_DETAIL_LINES = 3;

template <typename Out>
void scan_worker(const CompiledFilter& f, const EventSource& src, int tz, const ScanStop& stop,
                 Slice& s, Out out) {
    const TreeNode& root = f.nodes[static_cast<size_t>(f.root)];
    if (cheap_tree(f)) {
        // Header, process and index tests: no texts, no per-event state.
        in_chunks(s, CHECK_EVENTS, stop, [&](int64_t lo, int64_t hi) {
            if (root.kind == NodeKind::Rule) {
                const TreeRule& rule = f.rules[static_cast<size_t>(root.rule)];
                if (scan_single_header_compare(src, rule, lo, hi, out)) return;
                scan_range(src, lo, hi, out, [&rule](const uint8_t* evt, int64_t i) {
                    return eval_cheap_rule(rule, evt, i);
                });
            } else {
                const TreeNode* n = f.nodes.data();
                const TreeRule* r = f.rules.data();
                const int root_idx = f.root;
                scan_range(src, lo, hi, out, [n, r, root_idx](const uint8_t* evt, int64_t i) {
                    return eval_cheap(n, r, root_idx, evt, i);
                });
            }
        });
        return;
    }
    // Text rules: the values of each event under test, derived on need.
    RegexMatcher matcher;
    // A cancel ends a long search between its windows.
    const std::function<void()> interrupt = [&stop] { stop.check(); };
    matcher.set_interrupt(&interrupt);
    EventUnderTest e(matcher, f.names, tz);
    const TextScanPlan plan = text_scan_plan(f);
    // `candidate(header, index)`: whether the event may match at all; the
    // detail of the others is neither fetched nor read. The commonest is one
    // header compare (the leaf that leaves profiling events out).
    const TreeRule* const only_compare =
        plan.header_rules.size() == 1 && plan.member == nullptr &&
                plan.header_rules[0]->kind == RuleKind::HeaderCompare &&
                plan.header_rules[0]->header_test != nullptr
            ? plan.header_rules[0]
            : nullptr;
    auto candidate = [&plan, only_compare](const uint8_t* evt, int64_t index) {
        if (only_compare)
            return only_compare->header_test(evt, only_compare->field_offset,
                                             only_compare->int_value);
        for (const TreeRule* rule : plan.header_rules)
            if (!eval_cheap_rule(*rule, evt, index)) return false;
        return plan.member == nullptr || may_have_member(*plan.member, evt);
    };
    // `test(e)`: whether a candidate passes the rest of the tree.
    auto scan_with = [&](auto&& candidate, auto&& test) {
        // Headers are asked for 2 * PREFETCH_EVENTS events ahead; candidates'
        // details PREFETCH_EVENTS ahead, when the others are marked to be
        // passed over. Each offset is decoded once.
        OffsetsAhead ahead;
        auto ask_header = [&](int64_t j) {
            ahead.put(j, src.header_offset(j));
            src.prefetch_header_at(ahead.at(j));
        };
        auto ask_detail = [&](int64_t j) {
            const int64_t off = ahead.at(j);
            if (off < 0) return;
            if (candidate(src.buf + off, j))
                src.prefetch_detail_at(off, TESTED_DETAIL_LINES);
            else
                ahead.pass_over(j);
        };
        // Offsets read in place are each a valid record's: a record ends
        // where the next one starts, which was asked for ahead.
        const bool ends_ahead = src.offsets.in_place();
        const int64_t far = 2 * PREFETCH_EVENTS;
        for (int64_t j = s.lo; j < std::min(s.hi, s.lo + far); ++j) ask_header(j);
        for (int64_t j = s.lo; j < std::min(s.hi, s.lo + PREFETCH_EVENTS); ++j) ask_detail(j);
        int64_t until_check = 0;
        for (int64_t i = s.lo; i < s.hi; ++i) {
            if (until_check-- == 0 || matcher.check_due()) {
                if (stop.check()) return;
                until_check = CHECK_TEXT_EVENTS - 1;
            }
            if (i + far < s.hi) ask_header(i + far);
            if (i + PREFETCH_EVENTS < s.hi) ask_detail(i + PREFETCH_EVENTS);
            if (ahead.passed_over(i)) continue;
            const int64_t off = ahead.at(i);
            e.load(src, i, off,
                   ends_ahead && i + 1 < s.hi ? ahead.at(i + 1) : src.record_end(i));
            if (test(e)) out.add(i);
        }
    };
    auto scan = [&](auto&& test) {
        if (plan.header_rules.empty() && plan.member == nullptr)
            scan_with([](const uint8_t*, int64_t) { return true; }, test);
        else
            scan_with(candidate, test);
    };
    if (plan.rest.size() == 1 && f.nodes[static_cast<size_t>(plan.rest[0])].kind == NodeKind::Rule) {
        const TreeRule& rule =
            f.rules[static_cast<size_t>(f.nodes[static_cast<size_t>(plan.rest[0])].rule)];
        if (rule.kind == RuleKind::PathText) {
            // The commonest text filter: one path leaf, tested directly.
            scan([&rule](EventUnderTest& event) { return event.path_matches(rule); });
            return;
        }
    }
    scan([&f, &plan](EventUnderTest& event) {
        for (int node : plan.rest)
            if (!eval_tree(f, node, event)) return false;
        return true;
    });
}

int thread_count(int64_t range_size, int requested, int64_t events_per_thread) {
    if (requested <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        requested = hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, 1u << 30));
    }
    const int64_t by_size = std::max<int64_t>(range_size / events_per_thread, 1);
    const int64_t n = std::min<int64_t>({MAX_THREADS, by_size, requested});
    return n <= 0 ? 1 : static_cast<int>(n);
}

}  // namespace

MemberOperations::MemberOperations(const std::string& member) {
    for (uint32_t cls = 0; cls < CLASSES; ++cls)
        for (uint16_t op = 0; op < OPERATIONS; ++op)
            if (detail_may_have_member(cls, op, member)) bits_[cls] |= uint64_t{1} << op;
}

HeaderTest header_test_for(int field_size, FilterOp op) {
    switch (field_size) {
        case 2: return header_test_by_op<uint16_t>(op);
        case 4: return header_test_by_op<uint32_t>(op);
        case 8: return header_test_by_op<uint64_t>(op);
        case CLASS_AND_OPERATION_SIZE:
            return header_test_by_op<uint64_t, CLASS_AND_OPERATION_MASK>(op);
        default: return nullptr;
    }
}

namespace {

// Scans [lo, hi) (non-empty) over its slices on parallel threads; each
// slice keeps its matches' indices, or counts them when `counting`. The
// slices are pieces that the threads take in turn (run_pieces).
std::vector<Slice> scan_slices(const CompiledFilter& f, const EventSource& events, int64_t lo,
                               int64_t hi, int tz_offset_seconds, int num_threads,
                               const ScanCanceller* canceller, bool counting) {
    ScanStop stop;
    stop.canceller = canceller;
    stop.generation = canceller ? canceller->generation() : 0;
    const int64_t least_share = cheap_tree(f) ? EVENTS_PER_THREAD : TEXT_EVENTS_PER_THREAD;
    const int threads = thread_count(hi - lo, num_threads, least_share);
    const size_t pieces = piece_count(threads, hi - lo, least_share);
    std::vector<Slice> slices(pieces);
    for (size_t k = 0; k < pieces; ++k) {
        const PieceRange r = piece_range(k, pieces, static_cast<size_t>(hi - lo));
        slices[k].lo = lo + static_cast<int64_t>(r.lo);
        slices[k].hi = lo + static_cast<int64_t>(r.hi);
    }
    // A worker that fails (a spent regex budget, a cancel, a file cut under
    // its reads, out of memory) stops the others and hands its error to the
    // caller instead of ending the process.
    run_pieces(threads, slices.size(), [&](size_t k) {
        Slice& s = slices[k];
        read_guarded(events.buf, events.len, [&] {
            if (counting) {
                scan_worker(f, events, tz_offset_seconds, stop, s, CountOnly{s.count});
            } else {
                s.results.reserve(
                    static_cast<size_t>(std::min<int64_t>(s.hi - s.lo, RESULT_RESERVE)));
                scan_worker(f, events, tz_offset_seconds, stop, s, KeepIndices{s.results});
            }
        });
    }, stop.failed);
    return slices;
}

}  // namespace

std::vector<int64_t> scan_events(const CompiledFilter& f, const EventSource& events,
                                 int tz_offset_seconds, int num_threads,
                                 const ScanCanceller* canceller) {
    const int64_t lo = std::max<int64_t>(f.lo, 0);
    const int64_t hi = std::min(f.hi, events.count);
    if (lo >= hi) return {};
    if (f.rules.empty()) {
        std::vector<int64_t> all;
        all.reserve(static_cast<size_t>(hi - lo));
        for (int64_t i = lo; i < hi; ++i) all.push_back(i);
        return all;
    }
    const std::vector<Slice> slices =
        scan_slices(f, events, lo, hi, tz_offset_seconds, num_threads, canceller, false);
    size_t total = 0;
    for (const Slice& s : slices) total += s.results.size();
    std::vector<int64_t> out;
    out.reserve(total);
    for (const Slice& s : slices) out.insert(out.end(), s.results.begin(), s.results.end());
    return out;
}

int64_t count_matches(const CompiledFilter& f, const EventSource& events, int tz_offset_seconds,
                      int num_threads, const ScanCanceller* canceller) {
    const int64_t lo = std::max<int64_t>(f.lo, 0);
    const int64_t hi = std::min(f.hi, events.count);
    if (lo >= hi) return 0;
    if (f.rules.empty()) return hi - lo;
    int64_t total = 0;
    for (const Slice& s :
         scan_slices(f, events, lo, hi, tz_offset_seconds, num_threads, canceller, true))
        total += s.count;
    return total;
}
