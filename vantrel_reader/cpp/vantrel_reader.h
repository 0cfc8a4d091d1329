// The facade that stands for one open capture: counts, processes, system
// details, batch reading and filtering.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_consts.h"
#include "pml_filter_core.h"
#include "pml_reader.h"
#include "pml_regex.h"
#include "pml_row_sink.h"

namespace pml_arrow {
class ArrowBatchSink;
}

// One node of a filter tree as received from the caller.
struct RawFilterNode {
    enum Type { AND = 0, OR = 1, NOT = 2, LEAF = 3 };
    Type type = LEAF;
    std::vector<RawFilterNode> children;
    std::string field_name;
    std::string op;
    std::string value_str;
    double value_num = 0.0;
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
};

using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

// The sink call a rendered column makes for every row: text, integer,
// boolean or frames, or, for a flag that may be unknown, boolean or text.
enum class ColumnKind { Text, Integer, Boolean, BooleanOrText, Frames };

struct ColumnInfo {
    std::string name;  // canonical name
    ColumnKind kind;
};

class VantrelReader {
public:
    struct PreprocessedLeaf {
        int field_id = 0;
        int op_id = 0;
        int64_t int_value = 0;
        std::string str_value;
        Regex regex;
        bool has_regex = false;
        // Exact operation: the event class the name belongs to.
        uint32_t op_class = 0;
        // Exact result name shared by several codes: all of them.
        std::vector<uint32_t> result_codes;
    };

    explicit VantrelReader(const std::string& file_path);
    // A capture held in memory; the caller keeps the bytes alive.
    VantrelReader(const uint8_t* data, int64_t size);
    VantrelReader(const VantrelReader&) = delete;
    VantrelReader& operator=(const VantrelReader&) = delete;

    void close();
    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    // Valid while the reader is open and not closed by another thread.
    const ProcessTable& process_table() const;

    std::vector<int64_t> filter_events(const RawFilterNode* tree, int tz_offset_seconds,
                                       int num_threads) const;
    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;
    // Renders the same rows into `sink`; read_events_batch is this with a
    // sink that collects EventOutput rows. Throws the same errors, before
    // or while rows are handed over (a sink then discards what it has).
    void render_events(const int64_t* indices, size_t count,
                       const std::vector<std::string>& select_fields, int tz_offset_seconds,
                       RowSink& sink) const;
    // The same for a columnar batch, whose calls are bound at compile time.
    void render_events(const int64_t* indices, size_t count,
                       const std::vector<std::string>& select_fields, int tz_offset_seconds,
                       pml_arrow::ArrowBatchSink& sink) const;
    // The columns render_events hands to a sink for these names, in the
    // same order (event_index, which every row starts with, is not one),
    // without rendering anything. Throws std::invalid_argument for an
    // unknown name, as render_events does.
    static std::vector<ColumnInfo> output_columns(const std::vector<std::string>& select_fields);

private:
    template <class Sink>
    void render_rows(const int64_t* indices, size_t count,
                     const std::vector<std::string>& select_fields, int tz_offset_seconds,
                     Sink& sink) const;

    using Parser = std::shared_ptr<const PmlReader>;
    struct CompiledFilter {
        std::vector<TreeRule> rules;
        std::vector<TreeNode> nodes;
        std::vector<PreprocessedLeaf> leaves;
        std::vector<int> leaf_nodes;  // node index of each leaf
        int root = 0;
    };

    // The parser, shared with running scans so that close() never pulls the
    // mapping out from under them: the last holder releases it.
    Parser parser() const;
    ScanContext make_context(const PmlReader& reader, int tz_offset_seconds) const;

    void ensure_reverse_maps() const;
    void preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds,
                         PreprocessedLeaf& leaf) const;
    void build_process_mask(const PmlReader& reader, const PreprocessedLeaf& leaf,
                            TreeRule& rule) const;
    int convert_tree_recursive(const PmlReader& reader, const RawFilterNode& node,
                               int tz_offset_seconds, CompiledFilter& out) const;
    int add_rule_node(CompiledFilter& out, TreeRule rule) const;
    void narrow_range(const PmlReader& reader, const CompiledFilter& f, int64_t& lo,
                      int64_t& hi) const;
    bool timestamps_ordered(const PmlReader& reader) const;
    int64_t bisect_ge_timestamp(const PmlReader& reader, int64_t lo, int64_t hi,
                                uint64_t threshold) const;
    int64_t bisect_gt_timestamp(const PmlReader& reader, int64_t lo, int64_t hi,
                                uint64_t threshold) const;
    std::vector<int64_t> run_filter(const PmlReader& reader, const CompiledFilter& f, int64_t lo,
                                    int64_t hi, int num_threads, int tz_offset_seconds) const;

    mutable std::once_flag reverse_maps_once_;
    mutable bool reverse_maps_built_ = false;
    mutable std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> op_name_to_value_;
    mutable std::unordered_map<std::string, std::vector<uint32_t>> result_name_to_code_;
    mutable std::once_flag time_order_once_;
    mutable bool time_ordered_ = false;

    mutable std::mutex parser_mutex_;
    std::shared_ptr<PmlReader> reader_;
    NameTable op_lut_;
    NameTable sub_op_lut_;
    NameTable err_lut_;
    NameTable cat_lut_;
};
