#include "capture/pml_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "capture/pml_bytes.h"
#include "capture/pml_fault_guard.h"
#include "capture/pml_utils.h"

namespace {

// Capture header layout (file offsets).
constexpr int64_t HDR_SIGNATURE = 0;
constexpr int64_t HDR_VERSION = 4;
constexpr int64_t HDR_IS_64BIT = 8;
constexpr int64_t HDR_COMPUTER_NAME = 12;
constexpr int HDR_COMPUTER_NAME_BYTES = 32;
constexpr int64_t HDR_SYSTEM_ROOT = 44;
constexpr int HDR_SYSTEM_ROOT_BYTES = 520;
constexpr int64_t HDR_NUMBER_OF_EVENTS = 564;
constexpr int64_t HDR_EVENTS_OFFSET = 576;
constexpr int64_t HDR_EVENT_OFFSETS_ARRAY = 584;
constexpr int64_t HDR_PROCESS_TABLE = 592;
constexpr int64_t HDR_STRINGS_TABLE = 600;
constexpr int64_t HDR_ICON_TABLE = 608;
constexpr int64_t HDR_WINDOWS_MAJOR = 628;
constexpr int64_t HDR_WINDOWS_MINOR = 632;
constexpr int64_t HDR_WINDOWS_BUILD = 636;
constexpr int64_t HDR_WINDOWS_REVISION = 640;
constexpr int64_t HDR_SERVICE_PACK = 644;
constexpr int HDR_SERVICE_PACK_BYTES = 50;
constexpr int64_t HDR_LOGICAL_PROCESSORS = 908;
constexpr int64_t HDR_RAM_SIZE = 912;
constexpr int64_t HDR_HEADER_SIZE = 920;
constexpr int64_t HDR_HOSTS_AND_PORTS = 928;
constexpr int64_t PML_HEADER_SIZE = 936;
constexpr uint32_t PML_SIGNATURE = 0x5F4C4D50;  // "PML_"
constexpr uint32_t PML_VERSION = 9;

constexpr int64_t OFFSET_ENTRY_SIZE = EventOffsets::ENTRY_SIZE;

// Added to the refusal of a capture that looks cut short.
constexpr const char* TRUNCATED_HINT =
    " The file looks truncated (cut short while it was being written or copied); open it "
    "with salvage (--salvage) to read the events it still holds.";
// Offsets beyond this are not those of a cut file but of a damaged header.
constexpr uint64_t MAX_PLAUSIBLE_FILE = uint64_t{1} << 40;
// What a salvaged record may hold: event classes 1 (process) to 5
// (network), a detail of at most 1 MiB, at most as many events as a
// header can count.
constexpr uint32_t FIRST_EVENT_CLASS = 1;
constexpr uint32_t LAST_EVENT_CLASS = 5;
constexpr uint32_t MAX_SALVAGED_DETAIL = 1 << 20;
constexpr size_t MAX_SALVAGED_EVENTS = UINT32_MAX;

// Process entry layout (offsets from the entry start; P = pointer width).
constexpr int64_t PE_PROCESS_INDEX = 0;
constexpr int64_t PE_PROCESS_ID = 4;
constexpr int64_t PE_PARENT_PROCESS_ID = 8;
constexpr int64_t PE_PARENT_PROCESS_INDEX = 12;
constexpr int64_t PE_AUTHENTICATION_ID = 16;
constexpr int64_t PE_SESSION = 24;
constexpr int64_t PE_START_TIME = 32;
constexpr int64_t PE_END_TIME = 40;
constexpr int64_t PE_VIRTUALIZED = 48;
constexpr int64_t PE_IS_64BIT = 52;
constexpr int64_t PE_INTEGRITY = 56;
constexpr int64_t PE_USER = 60;
constexpr int64_t PE_PROCESS_NAME = 64;
constexpr int64_t PE_IMAGE_PATH = 68;
constexpr int64_t PE_COMMAND_LINE = 72;
constexpr int64_t PE_COMPANY = 76;
constexpr int64_t PE_VERSION = 80;
constexpr int64_t PE_DESCRIPTION = 84;
constexpr int64_t PE_MODULE_COUNT_BASE = 96;  // + P
constexpr int64_t PE_MODULES_BASE = 100;      // + P
constexpr uint32_t MAX_PROCESSES = 1000000;
constexpr uint32_t MAX_MODULES_PER_PROCESS = 100000;

// Module entry layout (offsets from the entry start; P = pointer width).
constexpr int64_t ME_FIXED_SIZE = 48;  // entry size is 2P + 48
constexpr int64_t ME_SIZE = 0;         // + 2P
constexpr int64_t ME_PATH = 4;         // + 2P
constexpr int64_t ME_VERSION = 8;      // + 2P
constexpr int64_t ME_COMPANY = 12;     // + 2P
constexpr int64_t ME_DESCRIPTION = 16; // + 2P
constexpr int64_t ME_TIMESTAMP = 20;   // + 2P

// The longest path or command line Windows allows, in UTF-16 units.
constexpr uint32_t MAX_TEXT_UNITS = 32767;

constexpr uint32_t MAX_HOSTNAMES = 1000000;
constexpr uint32_t MAX_PORTS = 1000000;
constexpr int64_t HOST_ADDRESS_BYTES = 16;

// Texts copied into process and module records share strings of the table
// by index, so a valid capture may copy more bytes than the table holds;
// this budget only stops a hostile table from multiplying one huge string.
constexpr int64_t TEXT_BUDGET_FACTOR = 16;
constexpr int64_t TEXT_BUDGET_BASE = 16 << 20;

// Copies table strings into records, within the text budget.
class TextCopier {
public:
    TextCopier(const std::vector<std::string>& strings, int64_t budget)
        : strings_(strings), budget_(budget) {}

    std::string get(uint32_t index) {
        if (index >= strings_.size()) return std::string();
        const std::string& s = strings_[index];
        int64_t n = static_cast<int64_t>(s.size());
        if (n > budget_) return std::string();
        budget_ -= n;
        return s;
    }

private:
    const std::vector<std::string>& strings_;
    int64_t budget_;
};

}  // namespace

MmapFile::MmapFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot open file: " + path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw std::runtime_error("Cannot stat file: " + path);
    }
    if (st.st_size == 0) {
        ::close(fd);
        throw std::runtime_error("File is empty: " + path);
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        throw std::runtime_error("Cannot mmap file: " + path);
    }
    path_ = path;
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<int64_t>(st.st_size);
    fd_ = fd;
}

void MmapFile::prefault(const uint8_t* p, int64_t len) const {
#ifdef MADV_POPULATE_READ
    // Page-aligned start; the system may refuse (an older kernel): then the
    // pages fault in one by one as they are read.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t lo = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(len);
    if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_READ);
#else
    (void)p;
    (void)len;
#endif
}

void MmapFile::check_unchanged() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;  // the descriptor is ours: only if the system fails
    if (static_cast<int64_t>(st.st_size) < size_)
        throw std::runtime_error("capture file changed while reading: " + path_ + " is now " +
                                 std::to_string(st.st_size) + " bytes, was " +
                                 std::to_string(size_));
}

MmapFile::~MmapFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    if (fd_ != -1) ::close(fd_);
}

PmlReader::PmlReader(const std::string& file_path, OpenMode mode)
    : mmap_(std::make_unique<MmapFile>(file_path)) {
    data_ = mmap_->data();
    size_ = mmap_->size();
    try {
        read_guarded(data_, size_, [&] { parse_all(mode); });
    } catch (const MappingCut&) {
        mmap_->check_unchanged();  // says how the file changed
        throw;
    }
}

PmlReader::PmlReader(const uint8_t* data, int64_t size, OpenMode mode)
    : data_(data), size_(size) {
    parse_all(mode);
}

void PmlReader::parse_all(OpenMode mode) {
    parse_header(mode);
    std::vector<std::string> strings;
    if (mode == OpenMode::Salvage) {
        salvage_event_offsets();
        try {
            parse_strings_table(strings);
            parse_process_table(strings);
        } catch (const std::runtime_error&) {
            processes_.clear();  // lost with the tail: events keep their process index
        }
    } else {
        try {
            locate_event_offsets();
            parse_strings_table(strings);
            parse_process_table(strings);
        } catch (const std::runtime_error& e) {
            if (!looks_truncated()) throw;
            throw std::runtime_error(std::string(e.what()) + TRUNCATED_HINT);
        }
    }
    index_processes();
    parse_hostnames_and_ports();
}

bool PmlReader::looks_truncated() const {
    // The tables follow the events in this order; a file whose last table
    // would begin beyond its end was cut, not scrambled.
    const PmlHeader& h = header_;
    const uint64_t order[] = {h.events_offset,         h.events_offsets_array_offset,
                              h.process_table_offset,  h.strings_table_offset,
                              h.icon_table_offset,     h.hosts_and_ports_tables_offset};
    for (size_t k = 1; k < std::size(order); ++k)
        if (order[k] < order[k - 1]) return false;
    return h.hosts_and_ports_tables_offset > static_cast<uint64_t>(size_) &&
           h.hosts_and_ports_tables_offset < MAX_PLAUSIBLE_FILE;
}

void PmlReader::salvage_event_offsets() {
    const int64_t p = pvoid_size();
    const uint64_t first = header_.events_offset;
    int64_t off = first >= static_cast<uint64_t>(PML_HEADER_SIZE) &&
                          first < static_cast<uint64_t>(size_)
                      ? static_cast<int64_t>(first)
                      : PML_HEADER_SIZE;
    // In a file that still has it, the offsets array follows the events.
    int64_t end = size_;
    const uint64_t array = header_.events_offsets_array_offset;
    if (array > static_cast<uint64_t>(off) && array <= static_cast<uint64_t>(size_))
        end = static_cast<int64_t>(array);
    event_offsets_.clear();
    while (event_offsets_.size() < MAX_SALVAGED_EVENTS && range_ok(off, EVT_HEADER_SIZE, end)) {
        const uint8_t* h = data_ + off;
        const uint32_t event_class = rd_u32(h + EVT_EVENT_CLASS);
        const uint32_t details_size = rd_u32(h + EVT_DETAILS_SIZE);
        const uint32_t extra_at = rd_u32(h + EVT_EXTRA_DETAILS_OFFSET);
        if (event_class < FIRST_EVENT_CLASS || event_class > LAST_EVENT_CLASS ||
            details_size > MAX_SALVAGED_DETAIL)
            break;
        // Header, stack, detail, then the extra area (a 16-bit length and
        // its bytes) right after the detail when there is one.
        int64_t size = EVT_HEADER_SIZE + int64_t{rd_u16(h + EVT_STACKTRACE_DEPTH)} * p + details_size;
        if (extra_at != 0) {
            if (extra_at != size || !range_ok(off + size, 2, end)) break;
            size += 2 + rd_u16(h + size);
        }
        if (!range_ok(off, size, end)) break;
        event_offsets_.push_back(off);
        off += size;
    }
    header_.number_of_events = static_cast<uint32_t>(event_offsets_.size());
    offsets_ = EventOffsets::copied(event_offsets_);
}

// The direct table costs one pointer per index up to the largest.
constexpr uint64_t DIRECT_PROCESS_SLOTS_MIN = 65536;
constexpr uint64_t DIRECT_PROCESS_SLOTS_PER_PROCESS = 64;

void PmlReader::index_processes() {
    uint64_t largest = 0;
    for (const auto& entry : processes_) largest = std::max<uint64_t>(largest, entry.first);
    const uint64_t slots = processes_.empty() ? 0 : largest + 1;
    if (slots > std::max<uint64_t>(DIRECT_PROCESS_SLOTS_MIN,
                                   DIRECT_PROCESS_SLOTS_PER_PROCESS * processes_.size())) {
        sparse_processes_ = true;
        return;
    }
    process_slots_.assign(static_cast<size_t>(slots), nullptr);
    for (const auto& entry : processes_) process_slots_[entry.first] = &entry.second;
}

const PmlProcessInfo* PmlReader::find_process(uint32_t process_index) const {
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

const ModuleMaps& PmlReader::module_maps() const {
    std::call_once(module_maps_once_,
                   [this] { module_maps_ = std::make_unique<ModuleMaps>(processes_); });
    return *module_maps_;
}

bool PmlReader::timestamps_ordered() const {
    std::call_once(time_order_once_, [this] {
        const EventOffsets& offsets = event_offsets();
        uint64_t previous = 0;
        for (int64_t i = 0; i < offsets.size(); ++i) {
            const int64_t off = offsets[i];
            if (!range_ok(off, EVT_HEADER_SIZE, size_)) return;
            const uint64_t t = rd_u64(data_ + off + EVT_DATE_FILETIME);
            if (t < previous) return;
            previous = t;
        }
        time_ordered_ = true;
    });
    return time_ordered_;
}

void PmlReader::close() {
    mmap_.reset();
    data_ = nullptr;
    size_ = 0;
    offsets_array_ = nullptr;  // never checked now
    offsets_ = EventOffsets();
    std::vector<int64_t>().swap(event_offsets_);
    std::vector<const PmlProcessInfo*>().swap(process_slots_);
    sparse_processes_ = false;
    ProcessTable().swap(processes_);
    HostnameTable().swap(hostnames_);
    PortTable().swap(ports_);
}

void PmlReader::parse_header(OpenMode mode) {
    if (size_ < PML_HEADER_SIZE)
        throw std::runtime_error("File too small to contain a valid PML header.");
    const uint8_t* d = data_;
    if (rd_u32(d + HDR_SIGNATURE) != PML_SIGNATURE)
        throw std::runtime_error("Not a Process Monitor backing file (signature missing).");
    PmlHeader h;
    h.version = rd_u32(d + HDR_VERSION);
    if (h.version != PML_VERSION)
        throw std::runtime_error("PML version " + std::to_string(h.version) +
                                 " is not supported (only v9).");
    h.is_64bit = rd_u32(d + HDR_IS_64BIT) != 0;
    h.computer_name = read_utf16le_fixed(d + HDR_COMPUTER_NAME, HDR_COMPUTER_NAME_BYTES);
    h.system_root = read_utf16le_fixed(d + HDR_SYSTEM_ROOT, HDR_SYSTEM_ROOT_BYTES);
    h.number_of_events = rd_u32(d + HDR_NUMBER_OF_EVENTS);
    h.events_offset = rd_u64(d + HDR_EVENTS_OFFSET);
    h.events_offsets_array_offset = rd_u64(d + HDR_EVENT_OFFSETS_ARRAY);
    h.process_table_offset = rd_u64(d + HDR_PROCESS_TABLE);
    h.strings_table_offset = rd_u64(d + HDR_STRINGS_TABLE);
    h.icon_table_offset = rd_u64(d + HDR_ICON_TABLE);
    h.windows_major_number = rd_u32(d + HDR_WINDOWS_MAJOR);
    h.windows_minor_number = rd_u32(d + HDR_WINDOWS_MINOR);
    h.windows_build_number = rd_u32(d + HDR_WINDOWS_BUILD);
    h.windows_build_number_after_decimal = rd_u32(d + HDR_WINDOWS_REVISION);
    h.service_pack_name = read_utf16le_fixed(d + HDR_SERVICE_PACK, HDR_SERVICE_PACK_BYTES);
    h.number_of_logical_processors = rd_u32(d + HDR_LOGICAL_PROCESSORS);
    h.ram_memory_size = rd_u64(d + HDR_RAM_SIZE);
    h.header_size = rd_u64(d + HDR_HEADER_SIZE);
    h.hosts_and_ports_tables_offset = rd_u64(d + HDR_HOSTS_AND_PORTS);
    if (mode == OpenMode::Strict) {
        if (h.events_offset == 0 || h.events_offsets_array_offset == 0 ||
            h.process_table_offset == 0 || h.strings_table_offset == 0 ||
            h.icon_table_offset == 0)
            throw std::runtime_error("PML was not closed cleanly during capture and is corrupt.");
        if (h.hosts_and_ports_tables_offset == 0 ||
            h.header_size != static_cast<uint64_t>(PML_HEADER_SIZE))
            throw std::runtime_error("PML is corrupt and cannot be opened.");
    }
    header_ = std::move(h);
}

namespace {

// True when every entry is valid: each starts at or after the end of the
// header before it, so that they rise, and the last one's header lies
// inside the file. Branch-free over blocks of entries, so that a capture of
// tens of millions of events is checked in a few milliseconds.
bool offsets_valid(const uint8_t* entries, int64_t count, int64_t file_size) {
    if (count == 0) return true;
    // An entry is the low 33 bits of the eight bytes at its start; the last
    // entry is read on its own, its eight bytes might pass the array's end.
    constexpr uint64_t ENTRY_BITS = (uint64_t{1} << 33) - 1;
    constexpr int64_t BLOCK = 4096;
    int64_t floor = 0;
    for (int64_t start = 0; start < count - 1; start += BLOCK) {
        const int64_t end = std::min(count - 1, start + BLOCK);
        bool bad = false;
        for (int64_t i = start; i < end; ++i) {
            const int64_t off =
                static_cast<int64_t>(rd_u64(entries + OFFSET_ENTRY_SIZE * i) & ENTRY_BITS);
            bad |= off < floor;
            floor = off + EVT_HEADER_SIZE;
        }
        if (bad) return false;
    }
    const int64_t last = EventOffsets::decode_entry(entries + OFFSET_ENTRY_SIZE * (count - 1));
    return last >= floor && range_ok(last, EVT_HEADER_SIZE, file_size);
}

}  // namespace

void PmlReader::locate_event_offsets() {
    const uint64_t n = header_.number_of_events;
    const uint64_t start = header_.events_offsets_array_offset;
    const uint64_t bytes = n * OFFSET_ENTRY_SIZE;  // n < 2^32, cannot overflow
    const uint64_t file_size = static_cast<uint64_t>(size_);
    if (start > file_size || bytes > file_size - start)
        throw std::runtime_error("Event offsets array extends beyond file.");
    offsets_array_ = data_ + start;
}

const EventOffsets& PmlReader::event_offsets() const {
    std::call_once(offsets_once_, [this] {
        if (offsets_array_) read_guarded(data_, size_, [this] { check_event_offsets(); });
    });
    return offsets_;
}

void PmlReader::check_event_offsets() const {
    const int64_t n = header_.number_of_events;
    const uint8_t* p = offsets_array_;
    if (mmap_) mmap_->prefault(p, n * OFFSET_ENTRY_SIZE);
    if (offsets_valid(p, n, size_)) {
        offsets_ = EventOffsets::in_place(p, n);
        return;
    }
    event_offsets_.resize(static_cast<size_t>(n));
    // Each event owns the bytes from its record to the next event's record
    // (EventSource::record_end): an entry whose record would start inside
    // the header of the last valid one before it (a duplicate, an overlap, a
    // step back) is an invalid offset, so that no byte is decoded for two
    // events and a small file cannot stand for millions of copies of one.
    int64_t floor = INT64_MIN;  // the end of the last valid record's header
    const int64_t last_header = size_ - EVT_HEADER_SIZE;
    for (int64_t i = 0; i < n; ++i, p += OFFSET_ENTRY_SIZE) {
        int64_t off = EventOffsets::decode_entry(p);
        if (off < floor) {
            off = INVALID_EVENT_OFFSET;
        } else if (off <= last_header) {
            floor = off + EVT_HEADER_SIZE;
        }
        event_offsets_[static_cast<size_t>(i)] = off;
    }
    mark_invalid_offsets();
    offsets_ = EventOffsets::copied(event_offsets_);
}

void PmlReader::mark_invalid_offsets() const {
    // Each entry without a readable record of its own holds, encoded, where
    // the next readable record starts, so that finding where a record ends
    // takes one look at the entry after it, however many invalid ones follow.
    int64_t next_start = size_;
    for (size_t i = event_offsets_.size(); i-- > 0;) {
        const int64_t off = event_offsets_[i];
        if (range_ok(off, EVT_HEADER_SIZE, size_)) {
            next_start = off;
        } else {
            event_offsets_[i] = encode_invalid_offset(next_start);
            ++invalid_events_;
        }
    }
}

void PmlReader::parse_strings_table(std::vector<std::string>& strings) {
    const int64_t s = static_cast<int64_t>(header_.strings_table_offset);
    const int64_t e = static_cast<int64_t>(header_.icon_table_offset);
    if (s < 0 || e < 0 || e > size_ || e - s <= 4)
        throw std::runtime_error("Invalid strings table region.");
    const ByteReader r(data_ + s, e - s);
    const uint32_t count = rd_u32(r.data);
    // Slots whose offset entry would lie beyond the region cannot exist:
    // they are missing (their indices resolve to empty strings).
    const int64_t slots = std::min<int64_t>(count, (r.size - 4) / 4);
    strings.assign(static_cast<size_t>(slots), std::string());
    // In a valid table the strings do not overlap; bounding the bytes
    // decoded keeps slots that all point at one long string from
    // multiplying it.
    int64_t budget = r.size;
    for (int64_t i = 0; i < slots; ++i) {
        const int64_t o = rd_u32(r.data + 4 + 4 * i);
        if (!r.has_at(o, 4)) continue;
        const uint32_t len = rd_u32(r.data + o);
        if (len == 0 || static_cast<int32_t>(len) < 0 || !r.has_at(o + 4, len)) continue;
        if (len > budget) continue;
        budget -= len;
        // The texts are process and module names, paths and command lines,
        // none of which Windows lets grow past MAX_TEXT_UNITS.
        const uint32_t bytes = std::min<uint32_t>(len, 2 * MAX_TEXT_UNITS);
        strings[static_cast<size_t>(i)] =
            read_utf16le_bounded(r.data + o + 4, static_cast<int32_t>(bytes));
    }
}

void PmlReader::parse_process_table(const std::vector<std::string>& strings) {
    const int64_t s = static_cast<int64_t>(header_.process_table_offset);
    const int64_t end = static_cast<int64_t>(header_.strings_table_offset);
    if (s < 0 || end < 0 || end > size_ || end - s <= 4)
        throw std::runtime_error("Invalid process table region.");
    const ByteReader r(data_ + s, end - s);
    const int p = pvoid_size();
    const uint32_t n = rd_u32(r.data);
    if (n > MAX_PROCESSES) throw std::runtime_error("Corrupt PML: process count too large");

    const int64_t module_size = 2 * p + ME_FIXED_SIZE;
    // Module entries of a valid table never overlap, so the region bounds
    // their total number; a hostile table cannot claim more.
    int64_t module_budget = r.size / module_size;
    TextCopier text(strings, TEXT_BUDGET_FACTOR * size_ + TEXT_BUDGET_BASE);

    for (int64_t i = 0; i < n; ++i) {
        const int64_t slot = 4 + 4 * static_cast<int64_t>(n) + 4 * i;
        if (!r.has_at(slot, 4)) break;  // missing slots: no process
        const int64_t o = rd_u32(r.data + slot);
        if (o >= r.size) continue;

        PmlProcessInfo pi;
        pi.process_index = r.u32_at(o + PE_PROCESS_INDEX);
        pi.process_id = r.u32_at(o + PE_PROCESS_ID);
        pi.parent_process_id = r.u32_at(o + PE_PARENT_PROCESS_ID);
        pi.parent_process_index = r.u32_at(o + PE_PARENT_PROCESS_INDEX);
        pi.authentication_id = r.u64_at(o + PE_AUTHENTICATION_ID);
        pi.session_number = r.u32_at(o + PE_SESSION);
        pi.start_time = r.u64_at(o + PE_START_TIME);
        pi.end_time = r.u64_at(o + PE_END_TIME);
        pi.is_virtualized = r.u32_at(o + PE_VIRTUALIZED);
        pi.is_64bit = r.u32_at(o + PE_IS_64BIT) != 0;
        pi.integrity = rstrip(text.get(r.u32_at(o + PE_INTEGRITY)));
        pi.user = rstrip(text.get(r.u32_at(o + PE_USER)));
        pi.process_name = rstrip(text.get(r.u32_at(o + PE_PROCESS_NAME)));
        pi.image_path = rstrip(text.get(r.u32_at(o + PE_IMAGE_PATH)));
        pi.command_line = strip(text.get(r.u32_at(o + PE_COMMAND_LINE)));
        pi.company = rstrip(text.get(r.u32_at(o + PE_COMPANY)));
        pi.version = rstrip(text.get(r.u32_at(o + PE_VERSION)));
        pi.description = rstrip(text.get(r.u32_at(o + PE_DESCRIPTION)));

        const int64_t count_off = o + PE_MODULE_COUNT_BASE + p;
        const uint32_t m = r.has_at(count_off, 4) ? rd_u32(r.data + count_off) : MAX_MODULES_PER_PROCESS + 1;
        if (m <= MAX_MODULES_PER_PROCESS) {
            const int64_t first = o + PE_MODULES_BASE + p;
            // Only entries that start inside the region are added.
            int64_t fit = first < r.size ? (r.size - first + module_size - 1) / module_size : 0;
            int64_t take = std::min<int64_t>({static_cast<int64_t>(m), fit, module_budget});
            module_budget -= take;
            pi.modules.reserve(static_cast<size_t>(take));
            for (int64_t k = 0; k < take; ++k) {
                const int64_t mo = first + k * module_size;
                PmlModuleInfo mi;
                mi.base_address = r.ptr_at(mo + p, p);
                mi.size = r.u32_at(mo + 2 * p + ME_SIZE);
                mi.path = text.get(r.u32_at(mo + 2 * p + ME_PATH));
                mi.version = text.get(r.u32_at(mo + 2 * p + ME_VERSION));
                mi.company = text.get(r.u32_at(mo + 2 * p + ME_COMPANY));
                mi.description = text.get(r.u32_at(mo + 2 * p + ME_DESCRIPTION));
                mi.timestamp = r.u32_at(mo + 2 * p + ME_TIMESTAMP);
                pi.modules.push_back(std::move(mi));
            }
        }
        const uint32_t key = pi.process_index;
        processes_[key] = std::move(pi);
    }
}

void PmlReader::parse_hostnames_and_ports() {
    const int64_t s = static_cast<int64_t>(header_.hosts_and_ports_tables_offset);
    if (s < 0 || s > size_) {
        cut_short_ = looks_truncated();
        return;
    }
    const ByteReader r(data_ + s, size_ - s);
    // Each stop at the end of the file below marks the capture cut short.
    if (r.size <= 4) {
        cut_short_ = true;
        return;
    }

    const uint32_t hosts = rd_u32(r.data);
    if (hosts > MAX_HOSTNAMES) return;
    int64_t pos = 4;
    for (uint32_t i = 0; i < hosts; ++i) {
        if (!r.has_at(pos, HOST_ADDRESS_BYTES)) { cut_short_ = true; break; }
        const int64_t len_off = pos + HOST_ADDRESS_BYTES;
        if (!r.has_at(len_off, 4)) { pos = len_off; cut_short_ = true; break; }
        const uint32_t len = rd_u32(r.data + len_off);
        if (!r.has_at(len_off + 4, len)) { pos = len_off + 4; cut_short_ = true; break; }
        std::string key(reinterpret_cast<const char*>(r.data + pos), HOST_ADDRESS_BYTES);
        hostnames_[key] = read_utf16le_bounded(r.data + len_off + 4, static_cast<int32_t>(len));
        pos = len_off + 4 + len;
    }

    if (!r.has_at(pos, 4)) {
        cut_short_ = true;
        return;
    }
    const uint32_t ports = rd_u32(r.data + pos);
    if (ports == 0 || ports > MAX_PORTS) return;
    pos += 4;
    for (uint32_t i = 0; i < ports; ++i) {
        if (!r.has_at(pos, 8)) { cut_short_ = true; return; }
        const uint32_t port = rd_u16(r.data + pos);
        const bool tcp = rd_u16(r.data + pos + 2) != 0;
        const uint32_t len = rd_u32(r.data + pos + 4);
        if (!r.has_at(pos + 8, len)) { cut_short_ = true; return; }
        ports_[(port << 1) | (tcp ? 1u : 0u)] =
            read_utf16le_bounded(r.data + pos + 8, static_cast<int32_t>(len));
        pos += 8 + len;
    }
}
