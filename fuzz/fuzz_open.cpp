// libFuzzer target for opening a capture: the input bytes are a capture,
// opened strictly or in salvage mode from a buffer of exactly their size.
// When it opens, the event offsets, the process and module tables and the
// module maps are checked; events are not rendered (fuzz_event does that, fuzz_reader the
// facade over all of it). Only the documented errors may come out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_checks.h"

namespace {

using fuzz::fail;

// The longest path or command line Windows allows, in UTF-16 units; each
// unit is at most three bytes of UTF-8.
constexpr size_t MAX_TEXT_BYTES = 3 * 32767;

void check_text(const std::string& s) {
    if (s.size() > MAX_TEXT_BYTES) fail("a process or module text is longer than Windows allows");
}

void check_offsets(const PmlReader& capture, size_t size) {
    int64_t previous = -1;
    const EventOffsets& offsets = capture.event_offsets();
    for (int64_t i = 0; i < offsets.size(); ++i) {
        const int64_t off = offsets[i];
        if (off < 0) {
            if (off != INVALID_EVENT_OFFSET && decode_next_start(off) > static_cast<int64_t>(size))
                fail("an invalid offset entry points past the file");
            continue;
        }
        if (off <= previous) fail("event offsets do not rise");
        if (off > static_cast<int64_t>(size) - EVT_HEADER_SIZE) fail("an event header lies outside the file");
        previous = off;
    }
}

void exercise(const uint8_t* bytes, size_t size, OpenMode mode) {
    std::shared_ptr<PmlReader> capture;
    try {
        capture = std::make_shared<PmlReader>(bytes, static_cast<int64_t>(size), mode);
    } catch (const std::runtime_error&) {
        return;  // refused to open: the documented outcome for a bad capture
    }
    if (capture->event_offsets().size() != int64_t{capture->event_count()})
        fail("one offset per event");
    check_offsets(*capture, size);
    for (const auto& kv : capture->process_table()) {
        const PmlProcessInfo& p = kv.second;
        if (capture->get_process(kv.first) != &p) fail("process lookup misses a process");
        for (const std::string* s : {&p.integrity, &p.user, &p.process_name, &p.image_path,
                                     &p.command_line, &p.company, &p.version, &p.description})
            check_text(*s);
        for (const PmlModuleInfo& m : p.modules)
            for (const std::string* s : {&m.path, &m.version, &m.company, &m.description})
                check_text(*s);
    }
    (void)capture->timestamps_ordered();
    // The module maps of every process: a module that holds an address
    // holds it, whatever the table's overlaps.
    const ModuleMaps& maps = capture->module_maps();
    for (const auto& kv : capture->process_table()) {
        const PmlProcessInfo& p = kv.second;
        const auto own = maps.maps_for(&p);
        for (const PmlModuleInfo& m : p.modules) {
            if (m.size == 0 || !own.first) continue;
            const ModuleMap::Hit hit = own.first->find(m.base_address);
            if (!hit.module) fail("the start of a module lies in no module");
            if (hit.module->base_address > m.base_address ||
                m.base_address - hit.module->base_address >= hit.module->size)
                fail("a module map names a module that does not hold the address");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    // One mode per input, by the low bit of its last byte: mutations reach
    // both, and each run costs one open.
    const bool salvage = size != 0 && (data[size - 1] & 1) != 0;
    exercise(exact.get(), size, salvage ? OpenMode::Salvage : OpenMode::Strict);
    return 0;
}
