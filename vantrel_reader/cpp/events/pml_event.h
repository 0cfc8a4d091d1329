// One event record: its fixed header (laid out in pml_types.h), read once,
// and the areas that follow it (stack frames, detail, extra detail),
// located with their bounds checked.
#pragma once

#include <algorithm>
#include <cstdint>

#include "capture/pml_bytes.h"
#include "capture/pml_reader.h"
#include "capture/pml_types.h"

// Event classes.
constexpr uint32_t EC_PROCESS = 1;
constexpr uint32_t EC_REGISTRY = 2;
constexpr uint32_t EC_FILE_SYSTEM = 3;
constexpr uint32_t EC_PROFILING = 4;
constexpr uint32_t EC_NETWORK = 5;

// FILETIME: 100-ns ticks since 1601-01-01; the Unix epoch in those ticks.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;
constexpr uint64_t TICKS_PER_SECOND = 10000000ULL;

// Result code of a request still pending: empty result and duration.
constexpr uint32_t RESULT_PENDING = 0x00000103;

// Events lie hundreds of bytes apart and a test's outcome steers the code
// that follows, so the processor cannot run ahead to the next headers by
// itself: each pass over events asks for the header this many events ahead.
constexpr int64_t PREFETCH_EVENTS = 12;

// The capture bytes that events are read from.
struct EventSource {
    const uint8_t* buf = nullptr;
    int64_t len = 0;
    EventOffsets offsets;  // one per event
    int64_t count = 0;
    int pointer_size = 8;

    // Offset of event i's record when its header lies inside the capture,
    // else -1. i must be in [0, count).
    [[gnu::always_inline]] int64_t header_offset(int64_t i) const {
        if (offsets.in_place()) return offsets.in_place_entry(i);  // checked at open
        const int64_t off = offsets[i];
        return range_ok(off, EVT_HEADER_SIZE, len) ? off : -1;
    }
    // Where event i's record ends: at the next valid record, or at the end
    // of the capture for the last one. Every read of the event stays below.
    int64_t record_end(int64_t i) const {
        if (i + 1 >= count) return len;
        const int64_t next = offsets[i + 1];
        return next >= 0 ? next : decode_next_start(next);
    }
    // Asks for the header lines of event i, ahead of its use; an index out
    // of range asks for nothing. The prefetch helpers are always inlined:
    // the compiler finds a call to them free of effects and drops it when
    // it is not inlined early.
    [[gnu::always_inline]] void prefetch_header(int64_t i) const {
        if (i >= 0 && i < count) prefetch_header_at(header_offset(i));
    }
    // The same for the record at `off` (header_offset's value; -1 asks for
    // nothing).
    [[gnu::always_inline]] void prefetch_header_at(int64_t off) const {
        if (off < 0) return;
        __builtin_prefetch(buf + off);
        __builtin_prefetch(buf + off + EVT_HEADER_SIZE - 1);
    }
    // Asks for the first `lines` lines of event i's detail area; its header
    // should have been asked for earlier.
    [[gnu::always_inline]] void prefetch_detail(int64_t i, int lines = 1) const {
        if (i >= 0 && i < count) prefetch_detail_at(header_offset(i), lines);
    }
    [[gnu::always_inline]] void prefetch_detail_at(int64_t off, int lines = 1) const {
        if (off < 0) return;
        const int64_t d = off + EVT_HEADER_SIZE +
                          int64_t{rd_u16(buf + off + EVT_STACKTRACE_DEPTH)} * pointer_size;
        if (d + 64 * (lines - 1) < len) {
            for (int line = 0; line < lines; ++line) __builtin_prefetch(buf + d + 64 * line);
            return;
        }
        // Lines past the capture's end ask for its last byte instead.
        for (int line = 0; line < lines; ++line)
            __builtin_prefetch(buf + std::min(d + 64 * line, len - 1));
    }
};

// The events of an open capture.
inline EventSource event_source(const PmlReader& capture) {
    EventSource src;
    src.buf = capture.mmap_data();
    src.len = capture.mmap_size();
    src.offsets = capture.event_offsets();
    src.count = src.offsets.size();
    src.pointer_size = capture.pvoid_size();
    return src;
}

class EventView {
public:
    // Takes event `index`, whose record is at `off` with its header inside
    // the capture (EventSource::header_offset). Header fields are read when
    // asked for: a scan that tests one of them reads no other. The event's
    // areas are bounded by its record's end.
    void load(const EventSource& src, int64_t index, int64_t off) {
        load(src, index, off, src.record_end(index));
    }
    // The same with its record's end (EventSource::record_end) known.
    void load(const EventSource& src, int64_t index, int64_t off, int64_t end) {
        buf_ = src.buf;
        len_ = end;
        pointer_size_ = src.pointer_size;
        index_ = index;
        offset_ = off;
    }

    int64_t index() const { return index_; }
    int64_t offset() const { return offset_; }
    const uint8_t* header() const { return buf_ + offset_; }
    uint32_t process_index() const { return rd_u32(header() + EVT_PROCESS_INDEX); }
    uint32_t tid() const { return rd_u32(header() + EVT_THREAD_ID); }
    uint32_t event_class() const { return rd_u32(header() + EVT_EVENT_CLASS); }
    uint16_t operation() const { return rd_u16(header() + EVT_OPERATION); }
    uint64_t duration() const { return rd_u64(header() + EVT_DURATION); }
    uint64_t timestamp() const { return rd_u64(header() + EVT_DATE_FILETIME); }
    uint32_t result() const { return rd_u32(header() + EVT_RESULT); }
    uint16_t stack_depth() const { return rd_u16(header() + EVT_STACKTRACE_DEPTH); }
    uint32_t details_size() const { return rd_u32(header() + EVT_DETAILS_SIZE); }
    int pointer_size() const { return pointer_size_; }

    // Offset of the first stack frame; the detail area follows the frames.
    int64_t stack_offset() const { return offset_ + EVT_HEADER_SIZE; }
    // The stack frames that lie inside the record: a depth that claims more
    // stops at the record's end, so that a bare header cannot stand for
    // 65,535 frames.
    int64_t frame_count() const {
        const int64_t room = len_ - stack_offset();
        return room <= 0 ? 0 : std::min<int64_t>(stack_depth(), room / pointer_size_);
    }
    // The first frame; frame_count() of them follow.
    const uint8_t* frames() const { return buf_ + stack_offset(); }
    // Frame k (k < frame_count()).
    uint64_t frame(int64_t k) const {
        const uint8_t* at = frames() + k * pointer_size_;
        return pointer_size_ == 8 ? rd_u64(at) : rd_u32(at);
    }

    // The detail area; empty when the event has none or it does not lie
    // wholly inside the record. Its size fits in 31 bits.
    ByteReader detail() const {
        const uint32_t size = details_size();
        if (size == 0 || size > static_cast<uint32_t>(INT32_MAX)) return {};
        const int64_t off = stack_offset() + int64_t{stack_depth()} * pointer_size_;
        if (!range_ok(off, size, len_)) return {};
        return ByteReader(buf_ + off, size);
    }
    // The detail area's first byte (a file-system event's sub-operation, a
    // network event's flags) when the event's detail has at least `need`
    // bytes and its first `need` bytes lie inside the capture, else -1;
    // cheaper than detail() when only that byte is needed.
    int first_detail_byte(uint32_t need = 1) const {
        if (need == 0 || details_size() < need) return -1;
        const int64_t off = stack_offset() + int64_t{stack_depth()} * pointer_size_;
        return range_ok(off, need, len_) ? buf_[off] : -1;
    }

    // The extra detail area: a 16-bit length, then that many bytes; empty
    // when absent or not wholly inside the record. `avail` is the number
    // of bytes from its start to the end of the record (-1 when absent).
    struct Extra {
        ByteReader bytes;
        int64_t avail = -1;
    };
    Extra extra() const {
        Extra x;
        const uint32_t extra_offset = rd_u32(header() + EVT_EXTRA_DETAILS_OFFSET);
        if (extra_offset == 0) return x;
        const int64_t at = offset_ + extra_offset;
        if (!range_ok(at, 2, len_)) return x;
        const uint16_t n = rd_u16(buf_ + at);
        if (n == 0 || !range_ok(at + 2, n, len_)) return x;
        x.bytes = ByteReader(buf_ + at + 2, n);
        x.avail = len_ - at - 2;
        return x;
    }

private:
    const uint8_t* buf_ = nullptr;
    int64_t len_ = 0;  // the end of the event's record
    int pointer_size_ = 8;
    int64_t index_ = 0;
    int64_t offset_ = 0;
};
