// The capture parser: maps a capture and parses its fixed parts (header,
// event offsets, strings, processes, host and port names).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/pml_bytes.h"
#include "capture/pml_fault_guard.h"
#include "capture/pml_module_map.h"
#include "capture/pml_types.h"

// One read-only mapping of one file; the descriptor stays open with it.
class MmapFile {
public:
    explicit MmapFile(const std::string& path);
    ~MmapFile();
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }
    // Maps in the pages of [p, p + len), a part of the mapping about to be
    // read whole, in one call instead of a fault per few pages.
    void prefault(const uint8_t* p, int64_t len) const;
    // Throws std::runtime_error when the file is now shorter than the
    // mapping (cut while being copied, or rotated): reading the lost part
    // of the mapping would end the process with a bus error.
    void check_unchanged() const;

private:
    std::string path_;
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int fd_ = -1;
};

// The offset an event gets when its record cannot be its own (see
// PmlReader::event_offsets): never a valid header position.
constexpr int64_t INVALID_EVENT_OFFSET = -1;

// An entry without a readable record stores where the next readable record
// starts (or the file size after the last) as a value below -1.
inline int64_t encode_invalid_offset(int64_t next_start) { return -2 - next_start; }
inline int64_t decode_next_start(int64_t entry) { return -2 - entry; }

// Where each event's record starts. A capture whose offsets array is
// wholly valid (its entries rise, each past the header of the one before,
// and every header lies inside the file: any capture written whole) is read
// in place, five bytes per entry, after one pass that checks it on first
// use (PmlReader::event_offsets), instead of a copy of eight bytes per
// event. Any other capture gets a decoded copy in which the invalid entries
// are marked (encode_invalid_offset).
class EventOffsets {
public:
    static constexpr int64_t ENTRY_SIZE = 5;

    static EventOffsets in_place(const uint8_t* entries, int64_t count) {
        EventOffsets o;
        o.entries_ = entries;
        o.count_ = count;
        return o;
    }
    static EventOffsets copied(const std::vector<int64_t>& offsets) {
        EventOffsets o;
        o.copied_ = offsets.data();
        o.count_ = static_cast<int64_t>(offsets.size());
        return o;
    }
    // A 32-bit offset and the low bit of the fifth byte above it.
    static int64_t decode_entry(const uint8_t* p) {
        return int64_t{rd_u32(p)} + (int64_t{p[4] & 1} << 32);
    }

    int64_t size() const { return count_; }
    // Entry i, for i in [0, size()).
    int64_t operator[](int64_t i) const { return entries_ ? in_place_entry(i) : copied_[i]; }
    bool in_place() const { return entries_ != nullptr; }
    // Entry i of offsets read in place: each is a valid record's offset.
    int64_t in_place_entry(int64_t i) const { return decode_entry(entries_ + ENTRY_SIZE * i); }

private:
    const uint8_t* entries_ = nullptr;
    const int64_t* copied_ = nullptr;
    int64_t count_ = 0;
};

using ProcessTable = std::unordered_map<uint32_t, PmlProcessInfo>;
using HostnameTable = std::unordered_map<std::string, std::string>;
using PortTable = std::unordered_map<uint32_t, std::string>;

// How a capture is opened. Salvage reads a capture that lost its tail (a
// copy taken during recording, a disk that filled up): the events are found
// by walking their records from the first, each record's size taken from
// its own header, up to the first record that does not fit or is not
// plausible; the process, host and port tables are read where they are
// still whole and are empty otherwise.
enum class OpenMode { Strict, Salvage };

class PmlReader {
public:
    // Maps the file and parses it; throws std::runtime_error with the
    // documented message on any failure, releasing what was built.
    explicit PmlReader(const std::string& file_path, OpenMode mode = OpenMode::Strict);
    // Parses a capture held in memory that the caller keeps alive for the
    // reader's life (fuzzing and tests read from exact-size buffers).
    PmlReader(const uint8_t* data, int64_t size, OpenMode mode = OpenMode::Strict);
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    const PmlHeader& header() const { return header_; }
    uint32_t event_count() const { return header_.number_of_events; }
    bool is_64bit() const { return header_.is_64bit; }
    int pvoid_size() const { return header_.is_64bit ? 8 : 4; }
    const uint8_t* mmap_data() const { return data_; }
    int64_t mmap_size() const { return size_; }
    // Each event's record offset in the file. The valid ones rise: an entry
    // that starts inside the header of a valid record before it, or whose
    // header lies outside the file, is negative, holding the start of the
    // next valid record (encode_invalid_offset). The array is checked (and
    // decoded where it must be) on first call, not at open: opening a
    // capture of tens of millions of events reads none of their entries.
    // Throws MappingCut when the file was cut under that first pass.
    const EventOffsets& event_offsets() const;
    // The number of events whose entry is invalid (see event_offsets): they
    // are never read, and a selection of every event leaves them out.
    int64_t invalid_event_count() const {
        event_offsets();
        return invalid_events_;
    }
    const ProcessTable& process_table() const { return processes_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const {
        if (process_index < process_slots_.size()) return process_slots_[process_index];
        return sparse_processes_ ? find_process(process_index) : nullptr;
    }
    // True when no event's time stamp is before the one of the event ahead
    // of it (and every header is readable): then time ranges bisect.
    // Computed on first call.
    bool timestamps_ordered() const;
    // The module maps of the processes, built on first call.
    const ModuleMaps& module_maps() const;
    const HostnameTable& hostnames() const { return hostnames_; }
    // True when the file ends before or inside its host or port table, the
    // last bytes a capture holds: a copy that lost its end, though every
    // table before them was read.
    bool looks_cut_short() const { return cut_short_; }
    const PortTable& ports() const { return ports_; }

    void close();
    // MmapFile::check_unchanged for a mapped file; nothing for a capture
    // held in memory.
    void check_unchanged() const {
        if (mmap_) mmap_->check_unchanged();
    }

private:
    void parse_all(OpenMode mode);
    void parse_header(OpenMode mode);
    void locate_event_offsets();
    void check_event_offsets() const;
    void salvage_event_offsets();
    void mark_invalid_offsets() const;
    bool looks_truncated() const;
    void parse_strings_table(std::vector<std::string>& strings);
    void parse_process_table(const std::vector<std::string>& strings);
    void parse_hostnames_and_ports();
    void index_processes();
    const PmlProcessInfo* find_process(uint32_t process_index) const;

    std::unique_ptr<MmapFile> mmap_;
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    PmlHeader header_;
    // The offsets array of a capture opened whole, until its first check.
    const uint8_t* offsets_array_ = nullptr;
    mutable std::once_flag offsets_once_;
    mutable EventOffsets offsets_;
    // The decoded entries of a capture not read in place (see EventOffsets).
    mutable std::vector<int64_t> event_offsets_;
    mutable int64_t invalid_events_ = 0;
    ProcessTable processes_;
    // Processes by index, for lookups once per rendered event: a direct
    // table while the largest index is small next to the process count,
    // else the hash table alone.
    std::vector<const PmlProcessInfo*> process_slots_;
    bool sparse_processes_ = false;
    HostnameTable hostnames_;
    PortTable ports_;
    bool cut_short_ = false;
    mutable std::once_flag time_order_once_;
    mutable bool time_ordered_ = false;
    mutable std::once_flag module_maps_once_;
    mutable std::unique_ptr<ModuleMaps> module_maps_;
};

// Runs f, which reads the mapping of `capture`: a file cut under the reads
// throws the same error as the check before each call.
template <class F>
void read_mapping(const PmlReader& capture, F&& f) {
    try {
        read_guarded(capture.mmap_data(), capture.mmap_size(), std::forward<F>(f));
    } catch (const MappingCut&) {
        capture.check_unchanged();  // says how the file changed
        throw;
    }
}
