// Filter compilation: the caller's tree of [field, operator, value] leaves
// becomes rules the scan evaluates, and the range of events a match can lie
// in is narrowed from the leaves every match must satisfy.
#pragma once

#include <string>
#include <vector>

#include "filter/pml_fields.h"
#include "filter/pml_filter_scan.h"
#include "capture/pml_reader.h"

// One node of a filter tree as received from the caller.
struct RawFilterNode {
    enum Type { AND = 0, OR = 1, NOT = 2, LEAF = 3 };
    Type type = LEAF;
    std::vector<RawFilterNode> children;
    std::string field_name;
    std::string op;
    // The value as text: a number as the shortest decimal text that is it
    // (number_text), a boolean as "True" or "False". Compilation reads it
    // by the field's kind.
    std::string value_str;
    std::string value_alt;  // a second form of the text to look for, or empty
};

// A leaf's field and operator, checked: the field, the operator and, for
// "detail.NAME", the member's name.
struct LeafTarget {
    const FieldInfo* field = nullptr;
    FilterOp op = FilterOp::Eq;
    std::string member;
};
// Throws std::invalid_argument for an unknown field, one that does not
// filter, an unknown operator or one the field does not take.
LeafTarget check_leaf_target(const std::string& field_name, const std::string& op);
// Whether the leaf compares its value as the text given; otherwise the
// value is read by the field's kind (read_value).
bool compares_text(const LeafTarget& target);

// Compiles `tree` for one capture: process leaves become masks over its
// process table, and leaves on the time stamp or the event index that
// every match must satisfy narrow [lo, hi). Throws std::invalid_argument
// for an unknown field or operator, an operator the field does not take
// or a value it cannot read, and RegexError for an invalid pattern.
CompiledFilter compile_filter(const RawFilterNode& tree, const PmlReader& capture,
                              int tz_offset_seconds);
