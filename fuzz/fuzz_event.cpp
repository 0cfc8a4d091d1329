// libFuzzer target for one event's decoding and rendering. The input is one
// flag byte (bit 0: 64-bit pointers) and one event record; the record is
// read inside a fixed context capture of that pointer width (processes,
// modules, host and port names; see fuzz/fuzz_fixtures.py) and rendered
// with every column. The detail must be a JSON object, and the bytes
// rendered stay within a fixed multiple of the capture's size. (The
// columnar batch, and the UTF-8 it must hold, are checked by fuzz_reader:
// building it here would cost two thirds of each run.)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz_checks.h"

namespace {

#include "fuzz_fixtures.inc"

using fuzz::TZ;
using fuzz::all_columns;

// The context with `record` in place: the header's offsets of the parts
// after the records move by the record's size.
std::vector<uint8_t> context_capture(bool is_64bit, const uint8_t* record, size_t size) {
    const unsigned char* header = is_64bit ? kContextHeader64 : kContextHeader32;
    const size_t header_size = is_64bit ? sizeof kContextHeader64 : sizeof kContextHeader32;
    const unsigned char* tail = is_64bit ? kContextTail64 : kContextTail32;
    const size_t tail_size = is_64bit ? sizeof kContextTail64 : sizeof kContextTail32;
    std::vector<uint8_t> out(header, header + header_size);
    for (const auto& field : kMovedByRecord) {
        uint64_t v = 0;
        std::memcpy(&v, &out[field.offset], field.size);
        v += size;
        std::memcpy(&out[field.offset], &v, field.size);
    }
    out.insert(out.end(), record, record + size);
    out.insert(out.end(), tail, tail + tail_size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<uint8_t> built = context_capture(data[0] & 1, data + 1, size - 1);
    // An exact-size buffer, so that AddressSanitizer sees a read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[built.size()]);
    std::memcpy(exact.get(), built.data(), built.size());
    const VantrelReader reader(exact.get(), static_cast<int64_t>(built.size()));
    if (reader.event_count() != 1) fuzz::fail("the context holds one event");

    const std::vector<int64_t> first{0};
    fuzz::CheckingSink sink;
    try {
        reader.render_events(first.data(), 1, all_columns(), TZ, sink);
    } catch (const std::runtime_error&) {
        return 0;  // a record too short for its header: "event 0 has invalid offset"
    }
    fuzz::check_amplification(sink.rendered_bytes(), built.size());
    return 0;
}
