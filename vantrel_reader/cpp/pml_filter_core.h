// The compiled filter and its evaluation over a slice of events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pml_paths.h"
#include "pml_regex.h"

enum RuleKind : int {
    RULE_HEADER_COMPARE = 0,
    RULE_PROCESS_MASK = 1,
    RULE_OPERATION_TEXT = 2,
    RULE_RESULT_TEXT = 3,
    RULE_PATH_TEXT = 4,
    RULE_ALWAYS_TRUE = 5,
    RULE_CATEGORY_TEXT = 6,
    RULE_DETAIL_TEXT = 7,
    RULE_EVENT_INDEX = 8,  // signed compare of the event's index
};

enum NodeType : int { NODE_AND = 0, NODE_OR = 1, NODE_RULE = 2, NODE_NOT = 3 };

// Compares one header field of the event at evt with a value.
using HeaderTest = bool (*)(const uint8_t* evt, int field_offset, uint64_t value);
// The test for a field of `field_size` bytes and an operator; null for a
// width or operator that has none (such a rule is always true). Width 6 at
// offset 8 compares the event class and the operation code together, the
// value being class | operation << 32.
HeaderTest header_test_for(int field_size, int op_id);

struct TreeRule {
    int type = RULE_ALWAYS_TRUE;
    HeaderTest header_test = nullptr;
    int field_offset = 0;
    int field_size = 0;
    int op_id = 0;
    uint64_t int_value = 0;
    Regex regex;
    bool has_regex = false;
    bool is_substr = false;
    std::string plain_substr;
    // Process rules: one byte per process index when the indices are dense,
    // else the sorted matching indices.
    std::vector<uint8_t> proc_mask_data;
    bool proc_mask_sparse = false;
    std::vector<uint32_t> proc_match_sorted;
};

struct TreeNode {
    int type = NODE_RULE;
    int rule_idx = 0;
    std::vector<int> children;
};

// The values of the event under test; texts are computed on first need.
struct EventData {
    int64_t event_index = 0;
    const uint8_t* evt = nullptr;
    int64_t event_offset = 0;
    uint32_t proc_idx = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint32_t result_code = 0;
    uint16_t stacktrace_depth = 0;
    uint32_t details_size = 0;
    uint32_t tid = 0;
    bool op_name_resolved = false;
    std::string op_name;
    bool result_name_resolved = false;
    std::string result_name;
    bool path_resolved = false;
    std::string path;
    bool category_resolved = false;
    std::string category;
    bool detail_resolved = false;
    std::string detail_json;
    RegexMatcher* matcher = nullptr;
};

struct WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
};

int compute_thread_count(int64_t range_size, int requested);
void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes,
                 const std::vector<TreeRule>& rules, int root_idx, WorkerResult& wr);
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
               int node_idx, const ScanContext& ctx, EventData& ed);
// The operation text that operation rules match.
std::string filter_operation_name(const ScanContext& ctx, const EventData& ed);
