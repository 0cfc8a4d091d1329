// The row renderer: the display values of events, column by column, handed
// to a sink. A template over the sink so that a final sink class gets its
// value calls inlined; include this header where rows are rendered.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/pml_consts.h"
#include "details/pml_details.h"
#include "events/pml_format.h"
#include "events/pml_operations.h"
#include "filter/pml_fields.h"
#include "render/pml_row_sink.h"

namespace pml_render {

// An event being rendered: its view and the texts derived from it, each
// made on first need; the texts keep their buffers from row to row.
struct RowEvent {
    EventView view;
    const PmlProcessInfo* proc = nullptr;
    bool path_done = false, detail_done = false;
    std::string path;
    std::string detail;  // the detail is its first detail_len bytes
    size_t detail_len = 0;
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
        Slot& s = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS)];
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

// The location texts of frames met earlier in the batch, by the module
// maps they were looked up in and their address: a capture's stacks repeat
// a few thousand addresses per process, and a direct-mapped slot is cheaper
// than the module lookup and the digits. Texts longer than MAX_TEXT are
// made each time. A batch whose first TRIAL frames find too few texts (its
// stacks seldom repeat within a process) stops using it, which would only
// cost it cache misses.
class LocationMemo {
public:
    using Maps = std::pair<const ModuleMap*, const ModuleMap*>;
    static constexpr size_t MAX_TEXT = 48;
    struct Slot {
        Maps maps{nullptr, nullptr};
        uint64_t address = 0;
        uint8_t size = 0;  // 0 while empty: no location text is
        char text[MAX_TEXT] = {};
    };

    // The frame's slot, or null once the memo is off.
    Slot* slot(const Maps& maps, uint64_t address) {
        if (off_) return nullptr;
        // Made on first use: batches without the column pay nothing.
        if (slots_.empty()) slots_.resize(SLOTS);
        if (++looked_ == TRIAL && found_ < TRIAL / 4) {
            off_ = true;
            slots_ = {};
            return nullptr;
        }
        const uint64_t key =
            address ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(maps.first)) << 17);
        return &slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS)];
    }
    // Whether the slot holds the frame's text.
    bool holds(const Slot& s, const Maps& maps, uint64_t address) {
        if (s.size == 0 || s.address != address || s.maps != maps) return false;
        ++found_;
        return true;
    }
    static void keep(Slot& s, const Maps& maps, uint64_t address, const char* text,
                     size_t size) {
        if (size == 0 || size > MAX_TEXT) return;
        s.maps = maps;
        s.address = address;
        s.size = static_cast<uint8_t>(size);
        std::memcpy(s.text, text, size);
    }

private:
    static constexpr int SLOT_BITS = 12;
    static constexpr size_t SLOTS = size_t{1} << SLOT_BITS;
    static constexpr uint64_t TRIAL = 8192;
    std::vector<Slot> slots_;
    uint64_t looked_ = 0, found_ = 0;
    bool off_ = false;
};

class BatchRenderer {
public:
    BatchRenderer(const PmlReader& reader, int tz)
        : reader_(reader), names_{&reader.hostnames(), &reader.ports()}, tz_(tz),
          timestamps_(tz) {}

    void load(const EventSource& src, int64_t index, int64_t off, RowEvent& e) const {
        e.view.load(src, index, off);
        e.path_done = e.detail_done = false;
        e.proc = reader_.get_process(e.view.process_index());
    }

    // Hands the values of column `col` of `count` events to the sink: the
    // field's case is chosen once for them all, not once per event.
    template <class Sink>
    void render_column(FieldId field, size_t col, RowEvent* events, size_t count, Sink& sink) {
        static constexpr auto by_field =
            column_renderers<Sink>(std::make_index_sequence<FIELD_COUNT>());
        (this->*by_field[static_cast<size_t>(field)])(col, events, count, sink);
    }

    // Hands the value of one column of the event to the sink.
    template <class Sink>
    [[gnu::always_inline]] void render(FieldId field, size_t col, RowEvent& e, Sink& sink) {
        using Proc = PmlProcessInfo;
        const PmlProcessInfo* p = e.proc;
        const EventView& v = e.view;
        if (field > FieldId::ProcessIndex && field <= FieldId::Is64Bit && !p && sink.typed(col))
            return sink.null(col);  // unknown, not the empty values of a process
        switch (field) {
            case FieldId::EventClass:
                return sink.repeated_text(col, v.event_class(), class_memo_.get(v.event_class(), [&] {
                    return pml_fmt::format_event_class(v.event_class());
                }));
            case FieldId::Operation: {
                const OperationCode op = operation_code(v);
                return sink.repeated_text(col, op.key(), operation(op));
            }
            case FieldId::Duration:
                if (result(v).empty())  // pending
                    return sink.typed(col) ? sink.null(col) : sink.ascii_text(col, {});
                if (sink.typed(col))
                    return sink.seconds(col, static_cast<double>(v.duration()) / 10000000.0);
                return sink.ascii_text(col, {digits_, pml_fmt::write_duration(digits_, v.duration())});
            case FieldId::Timestamp:
                if (sink.typed(col)) return timestamp(sink, col, v.timestamp());
                return sink.ascii_text(col, {digits_, timestamps_.write(digits_, v.timestamp())});
            case FieldId::Result: return sink.repeated_text(col, v.result(), result(v));
            case FieldId::Tid: return sink.integer(col, v.tid());
            case FieldId::ProcessIndex: return sink.integer(col, v.process_index());
            case FieldId::ProcessName: return process_text(sink, col, e, &Proc::process_name);
            case FieldId::Pid: return sink.integer(col, p ? p->process_id : 0);
            case FieldId::ParentPid: return sink.integer(col, p ? p->parent_process_id : 0);
            case FieldId::ImagePath: return process_text(sink, col, e, &Proc::image_path);
            case FieldId::CommandLine: return process_text(sink, col, e, &Proc::command_line);
            case FieldId::User: return process_text(sink, col, e, &Proc::user);
            case FieldId::Company: return process_text(sink, col, e, &Proc::company);
            case FieldId::Version: return process_text(sink, col, e, &Proc::version);
            case FieldId::Description: return process_text(sink, col, e, &Proc::description);
            case FieldId::Integrity: return process_text(sink, col, e, &Proc::integrity);
            case FieldId::Session: return sink.integer(col, p ? p->session_number : 0);
            case FieldId::AuthenticationId:
                return sink.ascii_text(
                    col, {digits_, pml_fmt::write_auth_id(digits_, p ? p->authentication_id : 0)});
            case FieldId::Virtualized:
                if (!p || p->is_virtualized == 0) return sink.boolean(col, false);
                if (p->is_virtualized == 1) return sink.boolean(col, true);
                return sink.typed(col) ? sink.null(col) : sink.ascii_text(col, "n/a");
            case FieldId::Is64Bit: return sink.boolean(col, p ? p->is_64bit : false);
            case FieldId::Path: return sink.text(col, path(e));
            case FieldId::Category: return sink.ascii_text(col, event_category_text(v));
            case FieldId::Detail: return sink.text(col, detail(e));
            case FieldId::Stacktrace: return sink.frames(col, stacktrace(v));
            case FieldId::StackLocations: return stack_locations(sink, col, e);
            case FieldId::EventIndex: return sink.integer(col, v.index());
        }
    }

private:
    static constexpr size_t FIELD_COUNT = static_cast<size_t>(FieldId::StackLocations) + 1;
    template <FieldId F, class Sink>
    void render_each(size_t col, RowEvent* events, size_t count, Sink& sink) {
        for (size_t r = 0; r < count; ++r) render(F, col, events[r], sink);
    }
    template <class Sink, size_t... F>
    static constexpr auto column_renderers(std::index_sequence<F...>) {
        using Each = void (BatchRenderer::*)(size_t, RowEvent*, size_t, Sink&);
        return std::array<Each, sizeof...(F)>{
            &BatchRenderer::render_each<static_cast<FieldId>(F), Sink>...};
    }

    // A FILETIME as nanoseconds since 1970 UTC; null at or before 1970 (the
    // display text then shows the number) and past what int64 holds.
    template <class Sink>
    static void timestamp(Sink& sink, size_t col, uint64_t filetime) {
        constexpr uint64_t MAX_TICKS = static_cast<uint64_t>(INT64_MAX) / 100;
        if (filetime <= FILETIME_UNIX_EPOCH || filetime - FILETIME_UNIX_EPOCH > MAX_TICKS)
            return sink.null(col);
        sink.nanoseconds(col, static_cast<int64_t>(filetime - FILETIME_UNIX_EPOCH) * 100);
    }

    // A text of the event's process, shared by the rows of that process.
    template <class Sink>
    static void process_text(Sink& sink, size_t col, const RowEvent& e,
                             std::string PmlProcessInfo::*member) {
        if (!e.proc) return sink.shared_text(col, NO_PROCESS, {});
        sink.shared_text(col, e.view.process_index(), e.proc->*member);
    }
    // The key of the empty texts of events whose process is unknown: above
    // every 32-bit process index.
    static constexpr uint64_t NO_PROCESS = uint64_t{1} << 32;

    const std::string& operation(const OperationCode& op) {
        return operation_memo_.get(op.key(), [&] { return operation_name(op); });
    }

    // The result's name; empty for a pending result.
    const std::string& result(const EventView& v) {
        return result_memo_.get(v.result(), [&] {
            return pml_fmt::format_result(v.result(), name_tables().errors);
        });
    }

    const std::string& path(RowEvent& e) const {
        if (!e.path_done) {
            event_path(e.path, e.view, &names_);
            e.path_done = true;
        }
        return e.path;
    }

    std::string_view detail(RowEvent& e) const {
        if (!e.detail_done) {
            e.detail_len = event_detail_json(e.detail, e.view, tz_);
            e.detail_done = true;
        }
        return {e.detail.data(), e.detail_len};
    }

    // Each frame as MODULE+0xOFFSET (the module's file name), or 0xADDRESS
    // when no module holds it.
    template <class Sink>
    void stack_locations(Sink& sink, size_t col, const RowEvent& e) {
        const std::vector<uint64_t>& frames = stacktrace(e.view);
        if (!modules_) modules_ = &reader_.module_maps();
        const auto maps = modules_->maps_for(e.proc);
        locations_.clear();
        for (const uint64_t address : frames) {
            LocationMemo::Slot* kept = location_memo_.slot(maps, address);
            if (kept && location_memo_.holds(*kept, maps, address)) {
                // Three moves of 16 bytes, whatever the length, instead of a
                // call to memcpy.
                char* out = locations_.begin_text(LocationMemo::MAX_TEXT);
                static_assert(LocationMemo::MAX_TEXT == 48, "the copy below moves 48 bytes");
                std::memcpy(out, kept->text, 16);
                std::memcpy(out + 16, kept->text + 16, 16);
                std::memcpy(out + 32, kept->text + 32, 16);
                locations_.end_text(kept->size);
                continue;
            }
            ModuleMap::Hit hit{nullptr, {}};
            if (maps.first) hit = maps.first->find(address);
            if (!hit.module && maps.second) hit = maps.second->find(address);
            char* out = locations_.begin_text(hit.name.size() + 1 + pml_fmt::MAX_HEX_WRITTEN);
            size_t n = 0;
            if (hit.module) {
                std::memcpy(out, hit.name.data(), hit.name.size());
                n = hit.name.size();
                out[n++] = '+';
            }
            n += pml_fmt::write_hex(out + n,
                                    hit.module ? address - hit.module->base_address : address);
            if (kept) LocationMemo::keep(*kept, maps, address, out, n);
            locations_.end_text(n);
        }
        sink.texts(col, locations_);
    }

    const std::vector<uint64_t>& stacktrace(const EventView& v) {
        const int64_t count = v.frame_count();
        frames_.resize(static_cast<size_t>(count));
        if (v.pointer_size() == 8) {
            // One copy (the capture is little-endian, as is this host).
            if (count != 0) std::memcpy(frames_.data(), v.frames(), static_cast<size_t>(count) * 8);
            return frames_;
        }
        for (int64_t k = 0; k < count; ++k) frames_[static_cast<size_t>(k)] = v.frame(k);
        return frames_;
    }

    const PmlReader& reader_;
    const EndpointNames names_;
    const int tz_;
    char digits_[pml_fmt::MAX_WRITTEN];
    const ModuleMaps* modules_ = nullptr;
    TextList locations_;
    pml_fmt::TimestampWriter timestamps_;
    TextMemo class_memo_, operation_memo_, result_memo_;
    LocationMemo location_memo_;
    std::vector<uint64_t> frames_;
};


// Renders the rows of the events at `indices` of `capture` into `sink`, the
// caller reading the mapping guarded (read_mapping). Throws
// std::out_of_range for an index outside the capture and std::runtime_error
// for an event whose header lies outside it.
template <class Sink>
void render_rows(const PmlReader& capture, const int64_t* indices, size_t count,
                 const std::vector<FieldId>& columns, int tz_offset_seconds, Sink& sink) {
    BatchRenderer renderer(capture, tz_offset_seconds);
    const EventSource src = event_source(capture);
    // The offset of the event at position k, or the error of its row.
    auto checked_offset = [&](size_t k) -> int64_t {
        const int64_t index = indices[k];
        if (index < 0 || index >= src.count)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(src.count) + ")");
        const int64_t off = src.header_offset(index);
        if (off < 0)
            throw std::runtime_error("event " + std::to_string(index) + " has invalid offset");
        return off;
    };

    if (sink.takes_column_blocks()) {
        // Blocks of rows, column after column: the sink then writes one
        // column's buffers at a time, and the block's events stay in cache.
        constexpr size_t BLOCK_ROWS = 64;
        std::vector<RowEvent> block(std::min(count, BLOCK_ROWS));
        for (size_t k = 0; k < std::min(count, BLOCK_ROWS); ++k) src.prefetch_header(indices[k]);
        for (size_t start = 0; start < count; start += BLOCK_ROWS) {
            const size_t rows = std::min(BLOCK_ROWS, count - start);
            // This block's headers were asked for during the last one.
            for (size_t r = 0; r < rows; ++r) src.prefetch_detail(indices[start + r]);
            for (size_t r = 0; r < rows; ++r) {
                if (start + BLOCK_ROWS + r < count)
                    src.prefetch_header(indices[start + BLOCK_ROWS + r]);
                renderer.load(src, indices[start + r], checked_offset(start + r), block[r]);
                sink.begin_row(indices[start + r]);
            }
            for (size_t col = 0; col < columns.size(); ++col)
                renderer.render_column(columns[col], col, block.data(), rows, sink);
            for (size_t r = 0; r < rows; ++r) sink.end_row();
        }
        return;
    }

    // Rows wait on memory, not on arithmetic: headers are asked for
    // 2 * PREFETCH_ROWS rows ahead, first detail lines PREFETCH_ROWS ahead.
    constexpr size_t PREFETCH_ROWS = 8;
    for (size_t k = 0; k < std::min(count, 2 * PREFETCH_ROWS); ++k)
        src.prefetch_header(indices[k]);
    RowEvent e;
    for (size_t k = 0; k < count; ++k) {
        if (k + 2 * PREFETCH_ROWS < count) src.prefetch_header(indices[k + 2 * PREFETCH_ROWS]);
        if (k + PREFETCH_ROWS < count) src.prefetch_detail(indices[k + PREFETCH_ROWS]);
        renderer.load(src, indices[k], checked_offset(k), e);
        sink.begin_row(indices[k]);
        for (size_t col = 0; col < columns.size(); ++col) renderer.render(columns[col], col, e, sink);
        sink.end_row();
    }
}

}  // namespace pml_render
