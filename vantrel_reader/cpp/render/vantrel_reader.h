// The facade that stands for one open capture: counts, processes, system
// details, batch reading and filtering. Safe to use from several threads;
// close() may come from any of them while others read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "capture/pml_fault_guard.h"
#include "filter/pml_fields.h"
#include "filter/pml_filter_compile.h"
#include "render/pml_group_counts.h"
#include "render/pml_render.h"
#include "capture/pml_reader.h"
#include "render/pml_row_sink.h"

using OutputValue =
    std::variant<std::string, int64_t, bool, std::vector<uint64_t>, std::vector<std::string>>;
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

class VantrelReader {
public:
    explicit VantrelReader(const std::string& file_path, OpenMode mode = OpenMode::Strict);
    // A capture held in memory; the caller keeps the bytes alive.
    VantrelReader(const uint8_t* data, int64_t size, OpenMode mode = OpenMode::Strict);
    VantrelReader(const VantrelReader&) = delete;
    VantrelReader& operator=(const VantrelReader&) = delete;

    void close();
    // False once closed: every call then answers as for an empty capture.
    // Every call that reads the capture first checks that the file is not
    // shorter than when it was opened, and throws std::runtime_error(
    // "capture file changed while reading: ...") if it is.
    bool is_open() const;
    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    // Events whose offset entry is invalid: never read, never selected.
    int64_t invalid_event_count() const;
    uint32_t process_count() const;
    // PmlReader::looks_cut_short; false once closed.
    bool looks_cut_short() const;
    bool is_64bit() const;
    int pvoid_size() const;

    // The processes in index order. The list holds the capture's tables:
    // they stay valid while it lives, whatever close() another thread calls.
    class ProcessList {
    public:
        const std::vector<const PmlProcessInfo*>& sorted() const { return sorted_; }
        // The process with this index, or null.
        const PmlProcessInfo* find(uint32_t process_index) const;

    private:
        friend class VantrelReader;
        std::shared_ptr<const PmlReader> parser_;
        std::vector<const PmlProcessInfo*> sorted_;
    };
    ProcessList processes() const;
    // A process's start or end time, as rows show times.
    static std::string process_time(uint64_t filetime, int tz_offset_seconds);

    std::vector<int64_t> filter_events(const RawFilterNode* tree, int tz_offset_seconds,
                                       int num_threads) const;
    // How many events filter_events would return, without keeping them.
    int64_t count_events(const RawFilterNode* tree, int tz_offset_seconds, int num_threads) const;
    // The events `tree` matches (every event when null), counted by the
    // value `field` shows (paths without regard to ASCII case), in the
    // order of the first event showing each value; on up to `num_threads`
    // threads (0: one per core).
    GroupCounts count_by(FieldId field, const RawFilterNode* tree, int tz_offset_seconds,
                         int num_threads) const;
    // Ends every filter_events running on another thread: each throws
    // std::runtime_error("filter cancelled"). Later calls run as usual.
    void cancel() const { canceller_.cancel(); }
    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;

    // The columns of a batch: the fields that `select_fields` name, in
    // order (a repeated name repeats its column), without event_index,
    // which every row starts with.
    // Throws std::invalid_argument for an unknown name.
    static std::vector<FieldId> resolve_columns(const std::vector<std::string>& select_fields);
    static std::vector<ColumnInfo> column_infos(const std::vector<FieldId>& columns);

    // Renders the rows of the events at `indices` into `sink`, the columns
    // given by resolve_columns. Sink is RowSink or a final class derived
    // from it, whose calls are then bound at compile time. Throws
    // std::out_of_range for an index outside the capture and
    // std::runtime_error for an event whose header lies outside it, before
    // or while rows are handed over (a sink then discards what it has).
    template <class Sink>
    void render_events(const int64_t* indices, size_t count, const std::vector<FieldId>& columns,
                       int tz_offset_seconds, Sink& sink) const;

private:
    using Parser = std::shared_ptr<const PmlReader>;

    // The parser, shared with running scans and renders so that close()
    // never pulls the mapping out from under them: the last holder
    // releases it. Null once closed. Throws std::runtime_error when the
    // file is now shorter than its mapping.
    Parser parser() const;


    mutable ScanCanceller canceller_;
    mutable std::mutex parser_mutex_;
    std::shared_ptr<PmlReader> reader_;
};

template <class Sink>
void VantrelReader::render_events(const int64_t* indices, size_t count,
                                  const std::vector<FieldId>& columns, int tz_offset_seconds,
                                  Sink& sink) const {
    Parser reader = parser();
    if (!reader || count == 0) return;
    sink.columns(column_infos(columns));
    read_mapping(*reader, [&] {
        pml_render::render_rows(*reader, indices, count, columns, tz_offset_seconds, sink);
    });
}
