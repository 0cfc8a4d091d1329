#include "filter/pml_filter_compile.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "events/pml_consts.h"
#include "filter/pml_filter_values.h"
#include "filter/pml_value_grammar.h"
#include "events/pml_operations.h"

using namespace pml_filter;

namespace {

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Whether every event of an operation shows the operation table's name:
// network events put their protocol before it, and file-system events may
// show a sub-operation's name instead.
bool shows_table_name(uint32_t event_class, uint32_t operation) {
    if (event_class == EC_NETWORK) return false;
    if (event_class != EC_FILE_SYSTEM) return true;
    if (fs_op::has_sub_operation(operation)) return false;
    for (const auto& sub : name_tables().sub_operations)
        if (sub.first >> 16 == operation) return false;
    return true;
}

using OperationCodes = std::vector<std::pair<uint32_t, uint32_t>>;

// Operation names (upper case) that no other event shows to the class and
// code of every operation that bears the name.
const std::unordered_map<std::string, OperationCodes>& operations_by_name() {
    static const auto table = [] {
        std::unordered_map<std::string, OperationCodes> ops;
        std::unordered_map<std::string, bool> unsafe;  // names other events may show
        for (const auto& entry : name_tables().sub_operations) unsafe[upper(entry.second)] = true;
        for (const auto& entry : name_tables().operations) {
            const uint32_t cls = entry.first >> 16, code = entry.first & 0xFFFF;
            const std::string name = upper(entry.second);
            if (!shows_table_name(cls, code)) unsafe[name] = true;
            else ops[name].emplace_back(cls, code);
        }
        for (const auto& u : unsafe) ops.erase(u.first);
        return ops;
    }();
    return table;
}

// Result names (upper case) to every code that bears the name, sorted.
const std::unordered_map<std::string, std::vector<uint32_t>>& results_by_name() {
    static const auto table = [] {
        std::unordered_map<std::string, std::vector<uint32_t>> results;
        for (const auto& entry : name_tables().errors)
            if (!entry.second.empty()) results[upper(entry.second)].push_back(entry.first);
        for (auto& r : results) std::sort(r.second.begin(), r.second.end());
        return results;
    }();
    return table;
}

// Header fields that a rule compares in place: offset and width.
struct HeaderField {
    int offset;
    int size;
};
HeaderField header_field(FieldId id) {
    switch (id) {
        case FieldId::EventClass: return {EVT_EVENT_CLASS, 4};
        case FieldId::Duration: return {EVT_DURATION, 8};
        case FieldId::Timestamp: return {EVT_DATE_FILETIME, 8};
        case FieldId::Result: return {EVT_RESULT, 4};
        case FieldId::Tid: return {EVT_THREAD_ID, 4};
        case FieldId::ProcessIndex: return {EVT_PROCESS_INDEX, 4};
        default: return {0, 0};
    }
}

TreeRule header_rule(HeaderField where, FilterOp op, uint64_t value) {
    TreeRule r;
    r.kind = RuleKind::HeaderCompare;
    r.field_offset = where.offset;
    r.field_size = where.size;
    r.op = op;
    r.int_value = value;
    r.header_test = header_test_for(r.field_size, r.op);
    return r;
}

int64_t process_number(const PmlProcessInfo& p, FieldId id) {
    switch (id) {
        case FieldId::Pid: return p.process_id;
        case FieldId::ParentPid: return p.parent_process_id;
        case FieldId::Session: return p.session_number;
        case FieldId::AuthenticationId: return static_cast<int64_t>(p.authentication_id);
        case FieldId::Virtualized: return p.is_virtualized;
        case FieldId::Is64Bit: return p.is_64bit ? 1 : 0;
        default: return 0;
    }
}

const std::string& process_text(const PmlProcessInfo& p, FieldId id) {
    static const std::string empty;
    switch (id) {
        case FieldId::ProcessName: return p.process_name;
        case FieldId::ImagePath: return p.image_path;
        case FieldId::CommandLine: return p.command_line;
        case FieldId::User: return p.user;
        case FieldId::Company: return p.company;
        case FieldId::Version: return p.version;
        case FieldId::Description: return p.description;
        case FieldId::Integrity: return p.integrity;
        default: return empty;
    }
}

// A dense mask costs one byte per index up to the largest; beyond this
// many bytes per process the matching indices are kept sorted instead.
constexpr uint64_t DENSE_MASK_BYTES_PER_PROCESS = 64;
constexpr uint64_t DENSE_MASK_MIN_BYTES = 1 << 16;

// First index in [lo, hi) whose time stamp is at or after `t` (after t
// when `strictly_after`); events with unreadable headers count as earlier.
// Sound only when time stamps never decrease.
int64_t bisect_time(const EventSource& src, int64_t lo, int64_t hi, uint64_t t,
                    bool strictly_after) {
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t off = src.header_offset(mid);
        bool earlier = true;
        if (off >= 0) {
            const uint64_t ts = rd_u64(src.buf + off + EVT_DATE_FILETIME);
            earlier = strictly_after ? ts <= t : ts < t;
        }
        if (earlier) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// One leaf, checked and with its value converted.
struct Leaf {
    const FieldInfo* field = nullptr;
    FilterOp op = FilterOp::Eq;
    int64_t value = 0;   // compares
    std::string text;    // text operators: the value as given
    std::string alt;     // a second form of the text that matches as well
    std::string member;  // a detail member's name; empty for the fields
};

bool is_text_op(FilterOp op) {
    return op != FilterOp::Le && op != FilterOp::Ge && op != FilterOp::Eq && op != FilterOp::Ne;
}

// "detail.NAME" (or "details.NAME", NAME also in double quotes): NAME.
bool detail_member_name(const std::string& field_name, std::string& member) {
    std::string_view t(field_name);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    for (const char* prefix : {"detail.", "details."}) {
        const std::string_view p(prefix);
        if (t.size() <= p.size() || !pml_filter::ci_begins_with(t, p)) continue;
        std::string_view name = t.substr(p.size());
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        if (name.empty()) return false;
        member = std::string(name);
        return true;
    }
    return false;
}

// The first event's time, when its header lies in the capture.
std::optional<uint64_t> first_event_time(const PmlReader& capture) {
    if (capture.event_offsets().size() == 0) return std::nullopt;
    const EventSource src = event_source(capture);
    const int64_t off = src.header_offset(0);
    if (off < 0) return std::nullopt;
    return rd_u64(src.buf + off + EVT_DATE_FILETIME);
}

class Compiler {
public:
    Compiler(const PmlReader& capture, int tz) : capture_(capture) {
        basis_.tz_offset_seconds = tz;
        basis_.first_event = [&capture] { return first_event_time(capture); };
    }

    CompiledFilter run(const RawFilterNode& tree) {
        f_.lo = 0;
        f_.hi = capture_.event_offsets().size();
        f_.root = node(tree, true);
        f_.names = {&capture_.hostnames(), &capture_.ports()};
        return std::move(f_);
    }

private:
    // Compiles a node; `every_match` is true while the path from the root
    // holds AND nodes only, so that every match must satisfy the node.
    int node(const RawFilterNode& n, bool every_match) {
        if (n.type == RawFilterNode::LEAF) return leaf(check(n), every_match);
        // AND or OR of one child is that child.
        if (n.type != RawFilterNode::NOT && n.children.size() == 1)
            return node(n.children[0], every_match);
        const int i = new_node();
        std::vector<int> children;
        if (n.type == RawFilterNode::NOT) {
            if (!n.children.empty()) children.push_back(node(n.children[0], false));
        } else {
            const bool and_node = n.type == RawFilterNode::AND;
            for (const RawFilterNode& child : n.children)
                children.push_back(node(child, every_match && and_node));
        }
        // The scan stops at the first child that decides: cheap tests first,
        // the detail (decoded whole) last.
        std::stable_sort(children.begin(), children.end(),
                         [this](int a, int b) { return cost(a) < cost(b); });
        TreeNode& t = f_.nodes[static_cast<size_t>(i)];
        t.kind = n.type == RawFilterNode::NOT   ? NodeKind::Not
                 : n.type == RawFilterNode::AND ? NodeKind::And
                                                : NodeKind::Or;
        t.children = std::move(children);
        return i;
    }

    // What evaluating a compiled node costs, in rough steps: header and
    // process tests, texts from a few bytes, the decoded detail.
    // Kept per node: compiling a tree asks for each node's cost once per
    // level above it.
    int cost(int node_idx) {
        if (costs_.size() < f_.nodes.size()) costs_.resize(f_.nodes.size(), -1);
        const size_t k = static_cast<size_t>(node_idx);
        if (costs_[k] < 0) costs_[k] = node_cost(f_.nodes[k]);
        return costs_[k];
    }
    int node_cost(const TreeNode& t) {
        if (t.kind != NodeKind::Rule) {
            int most = 0;
            for (int c : t.children) most = std::max(most, cost(c));
            return most;
        }
        switch (f_.rules[static_cast<size_t>(t.rule)].kind) {
            case RuleKind::DetailText:
            case RuleKind::DetailMember: return 2;
            case RuleKind::EventClassText:
            case RuleKind::OperationText:
            case RuleKind::ResultText:
            case RuleKind::PathText:
            case RuleKind::CategoryText: return 1;
            default: return 0;
        }
    }

    int new_node() {
        f_.nodes.emplace_back();
        return static_cast<int>(f_.nodes.size()) - 1;
    }

    int rule_node(TreeRule rule) {
        const int r = static_cast<int>(f_.rules.size());
        f_.rules.push_back(std::move(rule));
        const int i = new_node();
        f_.nodes[static_cast<size_t>(i)].rule = r;
        return i;
    }

    // The leaf's field and operator checked, and its value read by the
    // field's kind.
    Leaf check(const RawFilterNode& n) const {
        const LeafTarget target = check_leaf_target(n.field_name, n.op);
        Leaf leaf;
        leaf.field = target.field;
        leaf.op = target.op;
        leaf.member = target.member;
        if (compares_text(target)) {
            leaf.text = n.value_str;
            leaf.alt = n.value_alt;
            return leaf;
        }
        try {
            leaf.value = read_value(leaf.field->filter, n.value_str, basis_);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("Invalid value for '" + std::string(leaf.field->name) +
                                        "': " + e.what());
        }
        return leaf;
    }

    int leaf(const Leaf& leaf, bool every_match) {
        if (!leaf.alt.empty() && leaf.alt != leaf.text) {
            // Either form matches: "!=" then needs both to differ.
            Leaf first = leaf, second = leaf;
            first.alt.clear();
            second.alt.clear();
            second.text = leaf.alt;
            std::vector<int> children = {this->leaf(first, false), this->leaf(second, false)};
            const int i = new_node();
            TreeNode& t = f_.nodes[static_cast<size_t>(i)];
            t.kind = leaf.op == FilterOp::Ne ? NodeKind::And : NodeKind::Or;
            t.children = std::move(children);
            return i;
        }
        const FieldId id = leaf.field->id;
        if (!leaf.member.empty()) return rule_node(member_rule(leaf));
        if (every_match) narrow(leaf);
        switch (leaf.field->source) {
            case FieldSource::Index: {
                TreeRule r;
                r.kind = RuleKind::EventIndex;
                r.op = leaf.op;
                r.int_value = static_cast<uint64_t>(leaf.value);
                return rule_node(std::move(r));
            }
            case FieldSource::Process: return rule_node(process_rule(leaf));
            case FieldSource::Detail:
                return rule_node(text_rule(leaf, id == FieldId::Path       ? RuleKind::PathText
                                                 : id == FieldId::Category ? RuleKind::CategoryText
                                                                           : RuleKind::DetailText));
            case FieldSource::Header: break;
            case FieldSource::None: return rule_node(TreeRule());
        }
        if (id == FieldId::Operation) return operation_leaf(leaf);
        if (id == FieldId::Result) return result_leaf(leaf);
        if (id == FieldId::EventClass && is_text_op(leaf.op))
            return rule_node(text_rule(leaf, RuleKind::EventClassText));
        return rule_node(header_rule(header_field(id), leaf.op, static_cast<uint64_t>(leaf.value)));
    }

    // The name an "is", "!=" or "^name$" leaf compares whole, or nothing.
    static std::optional<std::string> whole_name(const Leaf& leaf) {
        if (leaf.op == FilterOp::Eq || leaf.op == FilterOp::Ne) return leaf.text;
        if (leaf.op == FilterOp::Regex) return is_exact_regex(leaf.text);
        return std::nullopt;
    }

    // The node for "the event matches one of `rules`", negated for "!=".
    int any_of(std::vector<TreeRule> rules, bool negate) {
        int i;
        if (rules.size() == 1) {
            i = rule_node(std::move(rules[0]));
        } else {
            std::vector<int> children;
            for (TreeRule& r : rules) children.push_back(rule_node(std::move(r)));
            i = new_node();
            TreeNode& t = f_.nodes[static_cast<size_t>(i)];
            t.kind = NodeKind::Or;
            t.children = std::move(children);
        }
        if (!negate) return i;
        const int n = new_node();
        f_.nodes[static_cast<size_t>(n)].kind = NodeKind::Not;
        f_.nodes[static_cast<size_t>(n)].children = {i};
        return n;
    }

    // Every operator tests the name each row shows. A whole name that only
    // the operations bearing it show compares their class and code,
    // adjacent in the header, as one field.
    int operation_leaf(const Leaf& leaf) {
        if (const auto name = whole_name(leaf)) {
            const auto& ops = operations_by_name();
            const auto it = ops.find(upper(*name));
            if (it != ops.end()) {
                std::vector<TreeRule> rules;
                for (const auto& code : it->second)
                    rules.push_back(header_rule({EVT_EVENT_CLASS, CLASS_AND_OPERATION_SIZE},
                                                FilterOp::Eq,
                                                uint64_t{code.first} | uint64_t{code.second} << 32));
                return any_of(std::move(rules), leaf.op == FilterOp::Ne);
            }
        }
        return rule_node(text_rule(leaf, RuleKind::OperationText));
    }

    // A whole result name compares the codes that bear it.
    int result_leaf(const Leaf& leaf) {
        const auto name = whole_name(leaf);
        const auto& results = results_by_name();
        const auto it = name ? results.find(upper(*name)) : results.end();
        if (it == results.end()) return rule_node(text_rule(leaf, RuleKind::ResultText));
        const HeaderField where = header_field(FieldId::Result);
        std::vector<TreeRule> rules;
        for (uint32_t code : it->second) rules.push_back(header_rule(where, FilterOp::Eq, code));
        return any_of(std::move(rules), leaf.op == FilterOp::Ne);
    }

    static TreeRule text_rule(const Leaf& leaf, RuleKind kind) {
        TreeRule r;
        r.kind = kind;
        r.text = make_text_test(leaf.op, leaf.text);
        return r;
    }

    // A detail member leaf: the order operators need a number.
    TreeRule member_rule(const Leaf& leaf) const {
        TreeRule r;
        r.kind = RuleKind::DetailMember;
        r.member = leaf.member;
        r.member_operations = MemberOperations(leaf.member);
        const bool order = leaf.op == FilterOp::Le || leaf.op == FilterOp::Ge;
        if (order) r.text.op = leaf.op;
        else r.text = make_text_test(leaf.op, leaf.text);
        r.value_is_number = read_decimal(leaf.text, r.number);
        if (order && !r.value_is_number)
            throw std::invalid_argument("Invalid number for 'detail." + leaf.member + "': '" +
                                        leaf.text + "'");
        return r;
    }

    // The processes whose field satisfies the leaf, as a mask over process
    // indices: the scan then tests one index per event.
    TreeRule process_rule(const Leaf& leaf) const {
        TreeRule rule;
        rule.kind = RuleKind::ProcessMask;
        const FieldId id = leaf.field->id;
        const bool text = leaf.field->filter == FilterValue::Text;
        const TextTest test = text ? make_text_test(leaf.op, leaf.text) : TextTest();
        RegexMatcher matcher;
        auto hit = [&](const PmlProcessInfo& p) {
            return text ? test.matches(process_text(p, id), matcher)
                        : compare_signed(leaf.op, process_number(p, id), leaf.value);
        };
        // Events whose process the table lacks show empty texts and zeros.
        rule.proc_default = hit(PmlProcessInfo());
        const ProcessTable& table = capture_.process_table();
        std::vector<std::pair<uint32_t, bool>> answers;
        answers.reserve(table.size());
        uint32_t largest = 0;
        for (const auto& entry : table) {
            const PmlProcessInfo& p = entry.second;
            largest = std::max(largest, p.process_index);
            answers.emplace_back(p.process_index, hit(p));
        }
        const uint64_t dense_bytes = table.empty() ? 0 : uint64_t{largest} + 1;
        if (dense_bytes <= std::max<uint64_t>(DENSE_MASK_MIN_BYTES,
                                              DENSE_MASK_BYTES_PER_PROCESS * table.size())) {
            rule.proc_mask.assign(static_cast<size_t>(dense_bytes), rule.proc_default ? 1 : 0);
            for (const auto& a : answers) rule.proc_mask[a.first] = a.second ? 1 : 0;
        } else {
            rule.proc_mask_sparse = true;
            for (const auto& a : answers)
                if (a.second != rule.proc_default) rule.proc_sorted.push_back(a.first);
            std::sort(rule.proc_sorted.begin(), rule.proc_sorted.end());
        }
        return rule;
    }

    // Narrows [lo, hi) by a leaf every match satisfies: a time stamp bound
    // by bisection where time stamps never decrease, an index bound directly.
    void narrow(const Leaf& leaf) {
        const int64_t v = leaf.value;
        if (leaf.field->id == FieldId::Timestamp && leaf.op != FilterOp::Ne) {
            if (!capture_.timestamps_ordered()) return;
            const EventSource src = event_source(capture_);
            const uint64_t t = static_cast<uint64_t>(v);
            if (leaf.op == FilterOp::Eq) {
                const int64_t a = bisect_time(src, f_.lo, f_.hi, t, false);
                f_.hi = bisect_time(src, a, f_.hi, t, true);
                f_.lo = a;
            } else if (leaf.op == FilterOp::Ge) {
                f_.lo = bisect_time(src, f_.lo, f_.hi, t, false);
            } else if (leaf.op == FilterOp::Le) {
                f_.hi = bisect_time(src, f_.lo, f_.hi, t, true);
            }
        } else if (leaf.field->id == FieldId::EventIndex) {
            const int64_t next = v == INT64_MAX ? v : v + 1;
            if (leaf.op == FilterOp::Eq) {
                f_.lo = std::max(f_.lo, v);
                f_.hi = std::min(f_.hi, next);
            } else if (leaf.op == FilterOp::Ge) {
                f_.lo = std::max(f_.lo, v);
            } else if (leaf.op == FilterOp::Le) {
                f_.hi = std::min(f_.hi, next);
            }
        }
    }

    const PmlReader& capture_;
    TimeBasis basis_;
    CompiledFilter f_;
    std::vector<int> costs_;  // by node; -1 until asked for
};

}  // namespace

LeafTarget check_leaf_target(const std::string& field_name, const std::string& op) {
    LeafTarget target;
    OperatorSet accepted;
    if (detail_member_name(field_name, target.member)) {
        target.field = &field_info(FieldId::Detail);
        accepted = DETAIL_MEMBER_OPERATORS;
    } else {
        target.field = find_field(field_name);
        if (!target.field) throw std::invalid_argument("Unknown field: '" + field_name + "'");
        accepted = operator_set(*target.field);
    }
    if (!target.field->filterable())
        throw std::invalid_argument("Field '" + field_name + "' is not filterable");
    if (!find_operator(op, target.op))
        throw std::invalid_argument("Unknown operator: '" + op + "'; '" + field_name +
                                    "' takes " + operator_list_text(accepted));
    if (!takes_operator(accepted, target.op))
        throw std::invalid_argument("Operator '" + op + "' not supported for '" + field_name +
                                    "'; it takes " + operator_list_text(accepted));
    return target;
}

bool compares_text(const LeafTarget& target) {
    const FilterValue kind = target.field->filter;
    return !target.member.empty() || kind == FilterValue::Text ||
           (kind == FilterValue::EventClass && is_text_op(target.op));
}

CompiledFilter compile_filter(const RawFilterNode& tree, const PmlReader& capture,
                              int tz_offset_seconds) {
    return Compiler(capture, tz_offset_seconds).run(tree);
}
