// Batch reading: events rendered as rows of display values.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pml_arrow.h"
#include "pml_detail_common.h"
#include "pml_format.h"
#include "pml_paths.h"
#include "pml_preprocess.h"
#include "pml_utils.h"
#include "vantrel_reader.h"

using namespace pml_pre;

namespace {

// One resolved output column: the canonical name given to the sink, the field id that selects the
// case in BatchRenderer::render, and its category.
struct FieldSpec {
    std::string name;
    int32_t field_id;
    FieldCategory category;
};

// Maps requested names to columns in request order. A name that does not normalize throws, while
// one that normalizes but has no metadata is dropped without error. Duplicates are kept and give
// repeated columns. output_columns and render_rows both rely on this function, so they agree on
// names and order.
std::vector<FieldSpec> resolve_columns(const std::vector<std::string>& select_fields) {
    std::vector<FieldSpec> wanted;
    wanted.reserve(select_fields.size());
    for (const std::string& name : select_fields) {
        const std::string canonical = normalize_field_name(name);
        if (canonical.empty()) throw std::invalid_argument("Unknown field: '" + name + "'");
        const FieldMeta* meta = get_field_meta(canonical);
        if (!meta) continue;
        wanted.push_back({canonical, meta->field_id, get_field_category(meta->field_id)});
    }
    // A requested event_index adds nothing: every row starts with it.
    wanted.erase(std::remove_if(wanted.begin(), wanted.end(),
                               [](const FieldSpec& f) { return f.field_id == FID_EVENT_INDEX; }),
                wanted.end());
    return wanted;
}

// The sink call BatchRenderer::render makes for a field; the two switches
// must agree.
ColumnKind column_kind(int32_t field_id) {
    switch (field_id) {
        case FID_TID:
        case FID_PROCESS_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_SESSION: return ColumnKind::Integer;
        case FID_IS_64_BIT: return ColumnKind::Boolean;
        // Virtualized may render as the text n/a, which matches the three-way branch in render.
        case FID_VIRTUALIZED: return ColumnKind::BooleanOrText;
        case FID_STACKTRACE: return ColumnKind::Frames;
        default: return ColumnKind::Text;
    }
}

// Header values and lazily derived texts of the event being rendered.
struct RowEvent {
    int64_t off = 0;
    uint32_t process_index = 0, tid = 0, event_class = 0, result_code = 0;
    uint32_t details_size = 0, extra_det_off = 0;
    uint16_t operation = 0, stacktrace_depth = 0;
    uint64_t duration = 0, date_filetime = 0;
    // -1 means no sub-operation byte was read; operation() adds one to it so that it fits in its
    // key bits.
    int32_t sub_operation = -1;
    uint8_t net_protocol = NET_NONE;
    const PmlProcessInfo* proc = nullptr;
    // These flags mark which lazily derived texts belong to the current event. load() clears them,
    // so a reused RowEvent never shows the previous event's path, category or detail.
    bool path_done = false, category_done = false, detail_done = false;
    std::string path_str, category_str;
    std::string detail_str;  // the detail is its first detail_len bytes
    size_t detail_len = 0;

    enum : uint8_t { NET_NONE, NET_TCP, NET_UDP };
};

// The texts of codes met earlier in the batch, in front of their
// formatter: a capture's rows repeat a few hundred operation and result
// codes, and a direct-mapped slot is cheaper than the name tables' lookups.
class TextMemo {
public:
    template <typename Make>
    const std::string& get(uint64_t key, Make&& make) {
        // Made on first use: batches without the column pay nothing.
        if (slots_.empty()) slots_.resize(SLOTS);
        // Direct-mapped: the key is multiplied by a fixed constant and the top SLOT_BITS bits
        // choose one of 256 slots. A different key that lands on a used slot replaces its text,
        // which costs only a recomputation. The slot vector is never resized after the first call,
        // so a returned reference holds until that same slot is rewritten.
        Slot& s = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS)];
        // The used flag tells a real key of 0 apart from an empty slot, because every slot starts
        // with key 0.
        if (!s.used || s.key != key) {
            s.text = make();
            s.key = key;
            s.used = true;
        }
        return s.text;
    }

private:
    static constexpr int SLOT_BITS = 8;
    static constexpr size_t SLOTS = size_t{1} << SLOT_BITS;
    struct Slot {
        uint64_t key = 0;
        bool used = false;
        std::string text;
    };
    std::vector<Slot> slots_;
};

// Turns one event's header and detail bytes into column values for a sink. It holds references to
// the reader, the context and the name tables, so it must not outlive render_rows. Every numeric
// text is written into digits_, and the view passed to the sink points there until the next
// numeric column overwrites it.
class BatchRenderer {
public:
    BatchRenderer(const PmlReader& reader, const ScanContext& ctx, const NameTable& op_lut,
                  const NameTable& sub_op_lut, const NameTable& err_lut, int tz)
        : reader_(reader), ctx_(ctx), op_lut_(op_lut), sub_op_lut_(sub_op_lut),
          err_lut_(err_lut), tz_(tz), buf_(reader.mmap_data()), len_(reader.mmap_size()),
          pvsz_(reader.pvoid_size()), timestamps_(tz) {}

    // Asks for the header lines of the event at `off` (a valid header range).
    void prefetch_header(int64_t off) const {
        // Two prefetches cover the header's first and last byte, so a header that straddles a
        // cache-line boundary is requested whole.
        __builtin_prefetch(buf_ + off);
        __builtin_prefetch(buf_ + off + EVT_HEADER_SIZE - 1);
    }
    // Asks for the first detail line of the event at `off`, whose header
    // was asked for earlier.
    void prefetch_detail(int64_t off) const {
        // The detail area begins after the header and stacktrace_depth pointer-sized frames; a
        // depth of 3 on a 64-bit capture puts it 24 bytes past the header.
        const int64_t d = off + EVT_HEADER_SIZE +
                          int64_t{rd_u16(buf_ + off + EVT_STACKTRACE_DEPTH)} * pvsz_;
        if (d < len_) __builtin_prefetch(buf_ + d);
    }

    // Reads the fixed header at off without bounds checks, so the caller must have checked the
    // header range first, as checked_offset does. Here only the first detail byte is read, for the
    // file-system sub-operation or the network protocol; the path, category and detail are parsed
    // only when a column asks for them.
    void load(int64_t off, RowEvent& e) const {
        const uint8_t* evt = buf_ + off;
        // Every field is set below; the texts keep their capacity from row to row.
        e.sub_operation = -1;
        e.net_protocol = RowEvent::NET_NONE;
        e.path_done = e.category_done = e.detail_done = false;
        e.off = off;
        e.process_index = rd_u32(evt + EVT_PROCESS_INDEX);
        e.tid = rd_u32(evt + EVT_THREAD_ID);
        e.event_class = rd_u32(evt + EVT_EVENT_CLASS);
        e.operation = rd_u16(evt + EVT_OPERATION);
        e.duration = rd_u64(evt + EVT_DURATION);
        e.date_filetime = rd_u64(evt + EVT_DATE_FILETIME);
        e.result_code = rd_u32(evt + EVT_RESULT);
        e.stacktrace_depth = rd_u16(evt + EVT_STACKTRACE_DEPTH);
        e.details_size = rd_u32(evt + EVT_DETAILS_SIZE);
        e.extra_det_off = rd_u32(evt + EVT_EXTRA_DETAILS_OFFSET);
        const int64_t detail_off = off + EVT_HEADER_SIZE + int64_t{e.stacktrace_depth} * pvsz_;
        // A file-system event with at least one detail byte inside the mapping takes that byte as
        // its sub-operation, so byte 0x05 gives 5. Otherwise the sub-operation stays -1.
        if (e.event_class == EC_FILE_SYSTEM && e.details_size != 0 &&
            range_ok(detail_off, 1, len_))
            e.sub_operation = buf_[detail_off];
        // A network event needs two detail bytes. If the TCP flag bit is set in the first byte the
        // protocol is TCP, and otherwise UDP.
        if (e.event_class == EC_NETWORK && e.details_size >= 2 && range_ok(detail_off, 2, len_))
            e.net_protocol = (buf_[detail_off] & NET_FLAG_TCP) ? RowEvent::NET_TCP
                                                                : RowEvent::NET_UDP;
        // When this is null, every process column in render falls back to empty text, 0 or false.
        e.proc = reader_.get_process(e.process_index);
    }

    // Hands the value of one column of the event to the sink.
    template <class Sink>
    void render(const FieldSpec& column, size_t col, RowEvent& e, Sink& sink) {
        const PmlProcessInfo* p = e.proc;
        switch (column.field_id) {
            case FID_EVENT_CLASS:
                return sink.ascii_text(col, class_memo_.get(e.event_class, [&] {
                    return pml_fmt::format_event_class(e.event_class);
                }));
            case FID_OPERATION_EXACT:
            case FID_OPERATION_REGEX: return sink.ascii_text(col, operation(e));
            case FID_DURATION:
                // The result is formatted and memoized even when only the duration is selected,
                // because an empty result text leaves the duration blank.
                if (result(e).empty()) return sink.ascii_text(col, {});  // pending
                return sink.ascii_text(col,
                                       {digits_, pml_fmt::write_duration(digits_, e.duration)});
            case FID_TIMESTAMP:
                // timestamps_ was built with the batch's time-zone offset, so the offset is
                // applied here.
                return sink.ascii_text(col,
                                       {digits_, timestamps_.write(digits_, e.date_filetime)});
            case FID_RESULT_EXACT:
            case FID_RESULT_REGEX: return sink.ascii_text(col, result(e));
            case FID_TID: return sink.integer(col, e.tid);
            case FID_PROCESS_INDEX: return sink.integer(col, e.process_index);
            case FID_PROCESS_NAME: return sink.text(col, p ? p->process_name : std::string_view());
            case FID_PID: return sink.integer(col, p ? p->process_id : 0);
            case FID_PARENT_PID: return sink.integer(col, p ? p->parent_process_id : 0);
            case FID_IMAGE_PATH: return sink.text(col, p ? p->image_path : std::string_view());
            case FID_COMMAND_LINE: return sink.text(col, p ? p->command_line : std::string_view());
            case FID_USER: return sink.text(col, p ? p->user : std::string_view());
            case FID_COMPANY: return sink.text(col, p ? p->company : std::string_view());
            case FID_VERSION: return sink.text(col, p ? p->version : std::string_view());
            case FID_DESCRIPTION: return sink.text(col, p ? p->description : std::string_view());
            case FID_INTEGRITY: return sink.text(col, p ? p->integrity : std::string_view());
            case FID_SESSION: return sink.integer(col, p ? p->session_number : 0);
            case FID_AUTHENTICATION_ID:
                return sink.ascii_text(col, {digits_, pml_fmt::write_auth_id(
                                                          digits_, p ? p->authentication_id : 0)});
            case FID_VIRTUALIZED:
                // A missing process or is_virtualized 0 gives false, 1 gives true, and any other
                // value gives the text n/a.
                if (!p || p->is_virtualized == 0) return sink.boolean(col, false);
                if (p->is_virtualized == 1) return sink.boolean(col, true);
                return sink.ascii_text(col, "n/a");
            case FID_IS_64_BIT: return sink.boolean(col, p ? p->is_64bit : false);
            case FID_PATH: return sink.text(col, path(e));
            case FID_CATEGORY: return sink.ascii_text(col, category(e));
            case FID_DETAIL: return sink.text(col, detail(e));
            case FID_STACKTRACE: return sink.frames(col, stacktrace(e));
            default: return sink.text(col, {});
        }
    }

private:
    // Packs every input that changes the operation text into one key. The class takes bits 32 and
    // up, the code bits 16–31, the sub-operation plus one (0..256) bits 2–10, and the protocol
    // bits 0–1. For example, class 3 with code 5, no sub-operation and no protocol gives 3<<32 |
    // 5<<16.
    const std::string& operation(const RowEvent& e) {
        // Class, code, sub-operation (-1..255) and protocol, without overlap.
        const uint64_t key = uint64_t{e.event_class} << 32 | uint64_t{e.operation} << 16 |
                             static_cast<uint64_t>(e.sub_operation + 1) << 2 | e.net_protocol;
        return operation_memo_.get(key, [&] {
            // These are static, so the pointer handed to format_operation outlives the call.
            static const std::string tcp = "TCP", udp = "UDP";
            const std::string* protocol = e.net_protocol == RowEvent::NET_TCP   ? &tcp
                                          : e.net_protocol == RowEvent::NET_UDP ? &udp
                                                                                : nullptr;
            // The sub-operation counts only for file-system operations that fs_has_sub_op accepts;
            // for other events the value is passed but flagged as unused.
            return pml_fmt::format_operation(
                e.event_class, e.operation, e.sub_operation,
                e.event_class == EC_FILE_SYSTEM && fs_has_sub_op(e.operation), protocol, op_lut_,
                sub_op_lut_);
        });
    }

    // The result's name; empty for a pending result.
    const std::string& result(const RowEvent& e) {
        // Keyed by the raw result code, so each distinct code is formatted once per batch unless
        // its slot is taken by another code.
        return result_memo_.get(e.result_code, [&] {
            return pml_fmt::format_result(e.result_code, err_lut_);
        });
    }

    // Computed once per row and cached in the RowEvent. Network events get their text from the
    // detail area, with host names and ports resolved through the reader's tables, and an invalid
    // area (negative offset) gives empty text. Every other class goes through extract_path_into,
    // which writes into path_str and so reuses its capacity.
    const std::string& path(RowEvent& e) const {
        if (!e.path_done) {
            if (e.event_class == EC_NETWORK && e.details_size != 0) {
                const int64_t d = detail_area_offset(len_, e.off, e.stacktrace_depth,
                                                     e.details_size, pvsz_);
                e.path_str = d < 0 ? std::string()
                                   : extract_network_path_resolved(
                                         buf_ + d, static_cast<int32_t>(e.details_size),
                                         &reader_.hostnames(), &reader_.ports());
            } else {
                extract_path_into(e.path_str, buf_, len_, e.off, e.event_class, e.operation,
                                  e.stacktrace_depth, e.details_size, pvsz_);
            }
            e.path_done = true;
        }
        return e.path_str;
    }

    const std::string& category(RowEvent& e) const {
        if (!e.category_done) {
            // Unlike path and detail, the category goes through the ScanContext, which carries the
            // category table.
            e.category_str = resolve_category_detailed(ctx_, buf_, len_, e.off, e.event_class,
                                                       e.operation, e.stacktrace_depth,
                                                       e.details_size, e.extra_det_off);
            e.category_done = true;
        }
        return e.category_str;
    }

    // The returned view points into detail_str and stays valid until load() and a later detail()
    // call reuse that string.
    std::string_view detail(RowEvent& e) const {
        if (!e.detail_done) {
            e.detail_len = extract_detail_json_into(e.detail_str, buf_, len_, e.off, e.event_class,
                                                    e.operation, e.tid, e.stacktrace_depth,
                                                    e.details_size, pvsz_, tz_);
            e.detail_done = true;
        }
        return {e.detail_str.data(), e.detail_len};
    }

    // Fills frames_ with stacktrace_depth addresses and returns it. The vector is shared by all
    // rows, so a sink has to use it before the next stack-trace column. The fast path copies every
    // frame at once when the capture is 64-bit and the whole array lies inside the mapping.
    // Otherwise each frame is read on its own, widened from 32 bits where needed.
    const std::vector<uint64_t>& stacktrace(const RowEvent& e) {
        const int64_t first = e.off + EVT_HEADER_SIZE;
        frames_.resize(e.stacktrace_depth);
        if (pvsz_ == 8 && range_ok(first, int64_t{e.stacktrace_depth} * 8, len_)) {
            // Every frame present: one copy (the capture is little-endian, as is this host).
            if (e.stacktrace_depth != 0)
                std::memcpy(frames_.data(), buf_ + first, size_t{e.stacktrace_depth} * 8);
            return frames_;
        }
        // Zeroing first makes any frame past the end of the mapping read as 0 instead of a value
        // left from an earlier row.
        std::fill(frames_.begin(), frames_.end(), 0);
        for (int64_t k = 0; k < e.stacktrace_depth; ++k) {
            const int64_t at = e.off + EVT_HEADER_SIZE + k * pvsz_;
            if (!range_ok(at, pvsz_, len_)) continue;
            frames_[static_cast<size_t>(k)] = pvsz_ == 8 ? rd_u64(buf_ + at) : rd_u32(buf_ + at);
        }
        return frames_;
    }

    const PmlReader& reader_;
    const ScanContext& ctx_;
    const NameTable& op_lut_;
    const NameTable& sub_op_lut_;
    const NameTable& err_lut_;
    const int tz_;
    const uint8_t* buf_;
    const int64_t len_;
    const int pvsz_;
    char digits_[pml_fmt::MAX_WRITTEN];
    pml_fmt::TimestampWriter timestamps_;
    TextMemo class_memo_, operation_memo_, result_memo_;
    std::vector<uint64_t> frames_;
};

// Collects the rows as EventOutput values.
class EventOutputSink : public RowSink {
public:
    // rows_ belongs to read_events_batch; one row is reserved for each requested index.
    explicit EventOutputSink(std::vector<EventOutput>& rows, size_t expected) : rows_(rows) {
        rows_.reserve(expected);
    }
    void columns(const std::vector<std::string>& names) override { names_ = names; }
    // Each row opens with its event_index pair before any column, with room reserved for every
    // column plus that pair.
    void begin_row(int64_t event_index) override {
        rows_.emplace_back();
        rows_.back().reserve(names_.size() + 1);
        rows_.back().emplace_back("event_index", event_index);
    }
    void text(size_t col, std::string_view v) override { add(col, std::string(v)); }
    void integer(size_t col, int64_t v) override { add(col, v); }
    void boolean(size_t col, bool v) override { add(col, v); }
    // OutputValue(v) copies the shared frames vector into the row, so later rows cannot change it.
    void frames(size_t col, const std::vector<uint64_t>& v) override { add(col, v); }
    void end_row() override {}

private:
    template <typename T>
    void add(size_t col, const T& v) {
        // col indexes names_, which columns() set before the first row, so each value is stored
        // beside its column name.
        rows_.back().emplace_back(names_[col], OutputValue(v));
    }
    std::vector<EventOutput>& rows_;
    std::vector<std::string> names_;
};

}  // namespace

// Calls the same resolve_columns as render_rows, so names, order and the exception for an unknown
// name match without opening a capture.
std::vector<ColumnInfo> VantrelReader::output_columns(
    const std::vector<std::string>& select_fields) {
    std::vector<ColumnInfo> columns;
    for (const FieldSpec& f : resolve_columns(select_fields))
        columns.push_back({f.name, column_kind(f.field_id)});
    return columns;
}

std::vector<EventOutput> VantrelReader::read_events_batch(
    const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
    int tz_offset_seconds) const {
    std::vector<EventOutput> rows;
    EventOutputSink sink(rows, indices.size());
    // If rendering throws partway through, the rows already collected are dropped along with the
    // local vector.
    render_events(indices.data(), indices.size(), select_fields, tz_offset_seconds, sink);
    return rows;
}

void VantrelReader::render_events(const int64_t* indices, size_t count,
                                  const std::vector<std::string>& select_fields,
                                  int tz_offset_seconds, RowSink& sink) const {
    render_rows(indices, count, select_fields, tz_offset_seconds, sink);
}

void VantrelReader::render_events(const int64_t* indices, size_t count,
                                  const std::vector<std::string>& select_fields,
                                  int tz_offset_seconds, pml_arrow::ArrowBatchSink& sink) const {
    render_rows(indices, count, select_fields, tz_offset_seconds, sink);
}

template <class Sink>
void VantrelReader::render_rows(const int64_t* indices, size_t count,
                                const std::vector<std::string>& select_fields,
                                int tz_offset_seconds, Sink& sink) const {
    // Holding this copy keeps the mapping alive for the whole batch, even if close() runs on
    // another thread.
    Parser reader = parser();
    // A closed reader or an empty list returns before columns() is called and before names are
    // resolved, so an unknown field name goes unreported in those cases.
    if (!reader || count == 0) return;
    const std::vector<FieldSpec> wanted = resolve_columns(select_fields);
    std::vector<std::string> names;
    names.reserve(wanted.size());
    for (const FieldSpec& f : wanted) names.push_back(f.name);
    sink.columns(names);

    const ScanContext ctx = make_context(*reader, tz_offset_seconds);
    BatchRenderer renderer(*reader, ctx, op_lut_, sub_op_lut_, err_lut_, tz_offset_seconds);
    const std::vector<int64_t>& offsets = reader->event_offsets();
    const int64_t n = static_cast<int64_t>(offsets.size());
    const int64_t len = reader->mmap_size();
    // The offset of the event at position k of the list, or -1 where its
    // index or header is invalid.
    auto event_offset = [&](size_t k) -> int64_t {
        // Used only for prefetching, so bad entries are skipped without error; checked_offset
        // checks the same entry again before anything is read.
        const int64_t index = indices[k];
        if (index < 0 || index >= n) return -1;
        const int64_t off = offsets[static_cast<size_t>(index)];
        return range_ok(off, EVT_HEADER_SIZE, len) ? off : -1;
    };
    // The offset of the event at position k, or the error of its row.
    auto checked_offset = [&](size_t k) -> int64_t {
        const int64_t index = indices[k];
        // The first bad index throws when its row is reached, after earlier rows have already gone
        // to the sink.
        if (index < 0 || index >= n)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(n) + ")");
        const int64_t off = offsets[static_cast<size_t>(index)];
        if (!range_ok(off, EVT_HEADER_SIZE, len))
            throw std::runtime_error("event " + std::to_string(index) + " has invalid offset");
        return off;
    };

    if (sink.takes_column_blocks()) {
        // Blocks of rows, column after column: the sink then writes one
        // column's buffers at a time, and the block's events stay in cache.
        constexpr size_t BLOCK_ROWS = 64;
        // Holds up to 64 RowEvents, reused from block to block so that their strings keep their
        // capacity.
        std::vector<RowEvent> block(std::min(count, BLOCK_ROWS));
        // Requests the first block's headers before the loop; each later block is requested while
        // the block before it loads.
        for (size_t k = 0; k < std::min(count, BLOCK_ROWS); ++k) {
            const int64_t off = event_offset(k);
            if (off >= 0) renderer.prefetch_header(off);
        }
        for (size_t start = 0; start < count; start += BLOCK_ROWS) {
            const size_t rows = std::min(BLOCK_ROWS, count - start);
            // This block's headers were asked for during the last one.
            for (size_t r = 0; r < rows; ++r) {
                const int64_t off = event_offset(start + r);
                if (off >= 0) renderer.prefetch_detail(off);
            }
            for (size_t r = 0; r < rows; ++r) {
                // While row r loads, the header of row r in the next block is requested: with 150
                // rows, row 10 of block 0 requests event 74.
                if (start + BLOCK_ROWS + r < count) {
                    const int64_t ahead = event_offset(start + BLOCK_ROWS + r);
                    if (ahead >= 0) renderer.prefetch_header(ahead);
                }
                // begin_row follows each load, so all rows of a block are open before any column
                // is rendered, and they are closed together after the last column.
                renderer.load(checked_offset(start + r), block[r]);
                sink.begin_row(indices[start + r]);
            }
            for (size_t col = 0; col < wanted.size(); ++col)
                for (size_t r = 0; r < rows; ++r) renderer.render(wanted[col], col, block[r], sink);
            for (size_t r = 0; r < rows; ++r) sink.end_row();
        }
        return;
    }

    // Rows wait on memory, not on arithmetic: headers are asked for
    // 2 * PREFETCH_ROWS rows ahead, first detail lines PREFETCH_ROWS ahead.
    constexpr size_t PREFETCH_ROWS = 8;
    // Requests the headers of the first 16 rows (2 * PREFETCH_ROWS) before rendering begins.
    for (size_t k = 0; k < std::min(count, 2 * PREFETCH_ROWS); ++k) {
        const int64_t off = event_offset(k);
        if (off >= 0) renderer.prefetch_header(off);
    }
    RowEvent e;
    for (size_t k = 0; k < count; ++k) {
        // Each step requests the header 16 rows ahead and the detail 8 rows ahead, so the detail
        // request finds its header already asked for; at k = 0 that means event 16's header and
        // event 8's detail.
        if (k + 2 * PREFETCH_ROWS < count) {
            const int64_t ahead = event_offset(k + 2 * PREFETCH_ROWS);
            if (ahead >= 0) renderer.prefetch_header(ahead);
        }
        if (k + PREFETCH_ROWS < count) {
            const int64_t ahead = event_offset(k + PREFETCH_ROWS);
            if (ahead >= 0) renderer.prefetch_detail(ahead);
        }
        // e is reused for every row, and load() resets its lazily built texts from the previous
        // event.
        renderer.load(checked_offset(k), e);
        sink.begin_row(indices[k]);
        for (size_t col = 0; col < wanted.size(); ++col) renderer.render(wanted[col], col, e, sink);
        sink.end_row();
    }
}
