/*
 * Implements the capture facade declared alongside it. Each query first takes its own counted
 * reference to the parser through parser(), under a mutex, and then works only on that reference.
 * close() swaps the parser out, after which every query answers as for an empty capture. Filtering
 * and counting compile the filter tree and scan the events inside read_mapping, sharing one
 * canceller. Batch reading resolves field names into columns and renders the rows through a
 * RowSink, here one that collects name/value pairs. System details are text formatted from the
 * header's fields.
 */
#include "render/vantrel_reader.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "events/pml_format.h"

namespace {

// Windows version pairs with a marketing name.
std::string windows_base_name(uint32_t major, uint32_t minor, uint32_t build) {
    if (major == 6 && minor == 0) return "Windows Vista";
    if (major == 6 && minor == 1) return "Windows 7";
    if (major == 6 && minor == 2) return "Windows 8";
    if (major == 6 && minor == 3) return "Windows 8.1";
    // Version 10.0 is split by build number alone: build 22000 or later reads "Windows 11". Any
    // pair not listed falls back to numbers, so 5.1 gives "Windows 5.1".
    if (major == 10 && minor == 0) return build >= 22000 ? "Windows 11" : "Windows 10";
    return "Windows " + std::to_string(major) + "." + std::to_string(minor);
}

std::string operating_system_text(const PmlHeader& h) {
    std::string os = windows_base_name(h.windows_major_number, h.windows_minor_number,
                                       h.windows_build_number);
    if (!h.service_pack_name.empty()) os += ", " + h.service_pack_name;
    // With version 10.0, build 19045, after-decimal 2 and no service pack name, the result is
    // "Windows 10 (build 19045.2)".
    os += " (build " + std::to_string(h.windows_build_number) + "." +
          std::to_string(h.windows_build_number_after_decimal) + ")";
    return os;
}

// Size in GiB cut to two decimals, printed with two significant digits.
std::string memory_text(uint64_t bytes) {
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    // The size is cut, not rounded, to hundredths before printing. 1610612736 bytes is exactly 1.5
    // GiB, which prints "1.5 GB". %g drops trailing zeros, so 16 GiB prints "16 GB".
    const double g = static_cast<double>(static_cast<int64_t>(gib * 100.0)) / 100.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", g);
    return buf;
}

}  // namespace

VantrelReader::VantrelReader(const std::string& file_path, OpenMode mode)
    : reader_(std::make_shared<PmlReader>(file_path, mode)) {}

VantrelReader::VantrelReader(const uint8_t* data, int64_t size, OpenMode mode)
    : reader_(std::make_shared<PmlReader>(data, size, mode)) {}

VantrelReader::Parser VantrelReader::parser() const {
    Parser p;
    {
        // Only the copy of the shared pointer is made under the lock. The size check then runs on
        // the caller's own reference, outside the lock.
        std::lock_guard<std::mutex> lock(parser_mutex_);
        p = reader_;
    }
    if (p) p->check_unchanged();
    return p;
}

void VantrelReader::close() {
    std::shared_ptr<PmlReader> released;
    {
        std::lock_guard<std::mutex> lock(parser_mutex_);
        // After the swap reader_ is null, so each later parser() returns null and each query takes
        // its empty branch.
        released.swap(reader_);
    }
    // Unmap now unless a scan on another thread still holds the parser; it
    // then goes when that scan ends.
    if (released && released.use_count() == 1) released->close();
}

bool VantrelReader::is_open() const {
    std::lock_guard<std::mutex> lock(parser_mutex_);
    return reader_ != nullptr;
}

uint32_t VantrelReader::event_count() const {
    Parser p = parser();
    return p ? p->event_count() : 0;
}

int64_t VantrelReader::invalid_event_count() const {
    Parser p = parser();
    return p ? p->invalid_event_count() : 0;
}

bool VantrelReader::looks_cut_short() const {
    Parser p = parser();
    return p && p->looks_cut_short();
}

uint32_t VantrelReader::process_count() const {
    Parser p = parser();
    return p ? static_cast<uint32_t>(p->process_table().size()) : 0;
}

bool VantrelReader::is_64bit() const {
    Parser p = parser();
    return p ? p->is_64bit() : false;
}

int VantrelReader::pvoid_size() const {
    Parser p = parser();
    return p ? p->pvoid_size() : 0;
}

VantrelReader::ProcessList VantrelReader::processes() const {
    ProcessList list;
    // The list keeps its own reference to the parser, so the pointers collected below stay valid
    // after another thread closes the reader.
    list.parser_ = parser();
    if (!list.parser_) return list;
    const ProcessTable& table = list.parser_->process_table();
    list.sorted_.reserve(table.size());
    for (const auto& entry : table) list.sorted_.push_back(&entry.second);
    // Sorting by process_index makes sorted() follow index order whatever order the table iterates
    // in.
    std::sort(list.sorted_.begin(), list.sorted_.end(),
              [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
                  return a->process_index < b->process_index;
              });
    return list;
}

const PmlProcessInfo* VantrelReader::ProcessList::find(uint32_t process_index) const {
    // Lookup goes through the parser rather than searching sorted_.
    return parser_ ? parser_->get_process(process_index) : nullptr;
}

std::string VantrelReader::process_time(uint64_t filetime, int tz_offset_seconds) {
    return pml_fmt::format_timestamp(filetime, tz_offset_seconds);
}

std::unordered_map<std::string, std::string> VantrelReader::system_details() const {
    std::unordered_map<std::string, std::string> details;
    Parser p = parser();
    if (!p) return details;
    const PmlHeader& h = p->header();
    details["Computer Name"] = h.computer_name;
    details["Operating System"] = operating_system_text(h);
    details["System Root"] = h.system_root;
    details["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    details["Memory (RAM)"] = memory_text(h.ram_memory_size);
    details["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return details;
}

std::vector<int64_t> VantrelReader::filter_events(const RawFilterNode* tree, int tz_offset_seconds,
                                                  int num_threads) const {
    Parser reader = parser();
    // A closed or empty capture returns no matches without compiling the filter.
    if (!reader || reader->event_count() == 0) return {};
    if (tree == nullptr) {
        // Every event that can be read: an event with an invalid offset is
        // left out here as every filter leaves it out.
        std::vector<int64_t> all;
        const int64_t count = reader->event_count();
        const int64_t invalid = reader->invalid_event_count();
        all.reserve(static_cast<size_t>(count - invalid));
        const EventOffsets& offsets = reader->event_offsets();
        for (int64_t i = 0; i < count; ++i)
            if (invalid == 0 || offsets[i] >= 0) all.push_back(i);
        return all;
    }
    std::vector<int64_t> matches;
    // The filter is compiled on each call against this reader and time zone. Compiling and
    // scanning both run inside read_mapping.
    read_mapping(*reader, [&] {
        const CompiledFilter filter = compile_filter(*tree, *reader, tz_offset_seconds);
        matches = scan_events(filter, event_source(*reader), tz_offset_seconds, num_threads,
                              &canceller_);
    });
    return matches;
}

int64_t VantrelReader::count_events(const RawFilterNode* tree, int tz_offset_seconds,
                                    int num_threads) const {
    Parser reader = parser();
    if (!reader || reader->event_count() == 0) return 0;
    // Without a filter, the count matches what filter_events would return: every event minus the
    // invalid ones.
    if (tree == nullptr) return reader->event_count() - reader->invalid_event_count();
    int64_t count = 0;
    read_mapping(*reader, [&] {
        const CompiledFilter filter = compile_filter(*tree, *reader, tz_offset_seconds);
        count = count_matches(filter, event_source(*reader), tz_offset_seconds, num_threads,
                              &canceller_);
    });
    return count;
}

std::vector<FieldId> VantrelReader::resolve_columns(const std::vector<std::string>& select_fields) {
    std::vector<FieldId> columns;
    columns.reserve(select_fields.size());
    for (const std::string& name : select_fields) {
        const FieldInfo* field = find_field(name);
        if (!field) throw std::invalid_argument("Unknown field: '" + name + "'");
        // The name event_index is accepted but gives no column, since every row starts with it. So
        // ["event_index", "path"] yields one column.
        if (field->id != FieldId::EventIndex) columns.push_back(field->id);
    }
    return columns;
}

std::vector<ColumnInfo> VantrelReader::column_infos(const std::vector<FieldId>& columns) {
    std::vector<ColumnInfo> infos;
    infos.reserve(columns.size());
    // typed stays false, so this sink takes display values only.
    for (FieldId id : columns) infos.push_back({field_info(id).name, field_info(id).column});
    return infos;
}

namespace {

// Collects the rows as EventOutput values.
class EventOutputSink final : public RowSink {
public:
    EventOutputSink(std::vector<EventOutput>& rows, size_t expected) : rows_(rows) {
        rows_.reserve(expected);
    }
    void columns(const std::vector<ColumnInfo>& columns) override {
        for (const ColumnInfo& c : columns) names_.push_back(c.name);
    }
    void begin_row(int64_t event_index) override {
        rows_.emplace_back();
        // One slot more than the columns, for the leading event_index pair.
        rows_.back().reserve(names_.size() + 1);
        rows_.back().emplace_back("event_index", event_index);
    }
    void text(size_t col, std::string_view v) override { add(col, std::string(v)); }
    void integer(size_t col, int64_t v) override { add(col, v); }
    void boolean(size_t col, bool v) override { add(col, v); }
    void frames(size_t col, const std::vector<uint64_t>& v) override { add(col, v); }
    // The views in a TextList point into its own buffer, so each text is copied into an owned
    // string.
    void texts(size_t col, const TextList& v) override {
        std::vector<std::string> items;
        items.reserve(v.size());
        for (size_t k = 0; k < v.size(); ++k) items.emplace_back(v[k]);
        add(col, items);
    }
    void end_row() override {}

private:
    template <typename T>
    void add(size_t col, const T& v) {
        // col indexes the names recorded by columns(), so columns() must run before any value
        // arrives.
        rows_.back().emplace_back(names_[col], OutputValue(v));
    }
    std::vector<EventOutput>& rows_;
    std::vector<std::string> names_;
};

}  // namespace

std::vector<EventOutput> VantrelReader::read_events_batch(
    const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
    int tz_offset_seconds) const {
    std::vector<EventOutput> rows;
    // With no indices the method returns before resolve_columns, so an unknown field name is not
    // reported in that case.
    if (indices.empty()) return rows;
    EventOutputSink sink(rows, indices.size());
    // resolve_columns throws std::invalid_argument for an unknown name before any row is rendered.
    render_events(indices.data(), indices.size(), resolve_columns(select_fields),
                  tz_offset_seconds, sink);
    return rows;
}

GroupCounts VantrelReader::count_by(FieldId field, const RawFilterNode* tree,
                                    int tz_offset_seconds, int num_threads) const {
    // An uncountable field is rejected before filter_events scans the capture.
    check_countable(field);  // before a filter runs for nothing
    std::vector<int64_t> matches;
    // Without a tree, matches stays empty and nullptr is passed instead, which stands for every
    // event.
    if (tree) matches = filter_events(tree, tz_offset_seconds, num_threads);
    Parser reader = parser();
    // The parser is fetched again after filtering, so a close() in between yields an empty result.
    if (!reader) return {};
    return count_events_by(*reader, field, tree ? &matches : nullptr, tz_offset_seconds,
                           num_threads);
}
