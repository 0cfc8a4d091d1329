// A compiled filter and its scan: rules over the event header, process
// masks and derived texts, combined by AND, OR and NOT nodes, evaluated over
// a range of events on parallel threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "details/pml_details.h"
#include "events/pml_event.h"
#include "filter/pml_fields.h"
#include "filter/pml_regex.h"
#include "filter/pml_text_test.h"

enum class RuleKind : uint8_t {
    AlwaysTrue,
    HeaderCompare,  // a header field in place
    ProcessMask,    // the event's process is one of a set
    EventIndex,     // signed compare of the event's position
    // Texts as the columns show them.
    EventClassText,
    OperationText,
    ResultText,
    PathText,
    CategoryText,
    DetailText,
    DetailMember,   // one member of the detail
};

enum class NodeKind : uint8_t { And, Or, Not, Rule };

// A signed comparison by a comparison operator (others: true).
inline bool compare_signed(FilterOp op, int64_t field, int64_t value) {
    switch (op) {
        case FilterOp::Eq: return field == value;
        case FilterOp::Ne: return field != value;
        case FilterOp::Le: return field <= value;
        case FilterOp::Ge: return field >= value;
        default: return true;
    }
}

// Compares one header field of the event at evt with a value.
using HeaderTest = bool (*)(const uint8_t* evt, int field_offset, uint64_t value);

// Width 6 at offset 8 compares the event class and the operation code
// together, the value being class | operation << 32.
constexpr int CLASS_AND_OPERATION_SIZE = 6;

// The test for a field of `field_size` bytes (2, 4, 8 or 6) and a
// comparison; null for any other width or operator.
HeaderTest header_test_for(int field_size, FilterOp op);

// The events whose detail may have a detail member rule's member, known
// by event class and operation code from the header: one bit per operation
// below 64 of each class below 8; other codes are asked event by event.
class MemberOperations {
public:
    MemberOperations() = default;  // rules of other kinds
    explicit MemberOperations(const std::string& member);
    bool may_have(uint32_t event_class, uint16_t operation, const std::string& member) const {
        if (event_class < CLASSES && operation < OPERATIONS)
            return (bits_[event_class] >> operation & 1) != 0;
        return detail_may_have_member(event_class, operation, member);
    }

private:
    static constexpr uint32_t CLASSES = 8;
    static constexpr uint16_t OPERATIONS = 64;
    uint64_t bits_[CLASSES] = {};
};

struct TreeRule {
    RuleKind kind = RuleKind::AlwaysTrue;
    // Header and index compares.
    HeaderTest header_test = nullptr;
    int field_offset = 0;
    int field_size = 0;
    FilterOp op = FilterOp::Eq;
    uint64_t int_value = 0;
    // Text and detail member rules.
    TextTest text;
    // Detail member rules: the member's name, and the value as a number
    // when it reads as one (a numeric member then compares by number).
    std::string member;
    MemberOperations member_operations;
    bool value_is_number = false;
    long double number = 0;
    // Process rules: one byte per process index when the indices are
    // dense, else the sorted indices whose answer is not proc_default;
    // indices beyond the mask or the table get proc_default, the answer
    // for the empty texts and zeros shown for an unknown process.
    std::vector<uint8_t> proc_mask;
    bool proc_mask_sparse = false;
    std::vector<uint32_t> proc_sorted;
    bool proc_default = false;
};

struct TreeNode {
    NodeKind kind = NodeKind::Rule;
    int rule = 0;               // Rule nodes
    std::vector<int> children;  // And, Or (two or more) and Not (one)
};

struct CompiledFilter {
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    int root = 0;
    // Every match lies in [lo, hi).
    int64_t lo = 0;
    int64_t hi = 0;
    // The names network paths show.
    EndpointNames names;
};

// Ends running scans from another thread: cancel() makes every scan that
// began before it throw std::runtime_error("filter cancelled").
class ScanCanceller {
public:
    void cancel() { generation_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> generation_{0};
};

// The indices of the events in [filter.lo, filter.hi) that the filter
// matches, in order, scanned on up to `num_threads` threads (0: one per
// core). Events whose header lies outside the capture never match. Throws
// RegexBudgetExceeded when a pattern's searches spend their work budget,
// and std::runtime_error("filter cancelled") when `canceller` (may be
// null) is cancelled during the scan.
std::vector<int64_t> scan_events(const CompiledFilter& filter, const EventSource& events,
                                 int tz_offset_seconds, int num_threads,
                                 const ScanCanceller* canceller);

// How many events scan_events would return, without keeping their indices.
int64_t count_matches(const CompiledFilter& filter, const EventSource& events,
                      int tz_offset_seconds, int num_threads, const ScanCanceller* canceller);
