// Plain records parsed from a capture's fixed parts, and the layout of the
// fixed header every event record starts with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Fixed event header (offsets from the start of the record).
constexpr int EVT_PROCESS_INDEX = 0;
// Each EVT_ value is a byte offset from the start of an event record, and each field ends before
// the next offset: for example, EVT_DATE_FILETIME spans bytes 28 to 35.
constexpr int EVT_THREAD_ID = 4;
constexpr int EVT_EVENT_CLASS = 8;
constexpr int EVT_OPERATION = 12;
constexpr int EVT_DURATION = 20;
constexpr int EVT_DATE_FILETIME = 28;
constexpr int EVT_RESULT = 36;
constexpr int EVT_STACKTRACE_DEPTH = 40;
constexpr int EVT_DETAILS_SIZE = 44;
constexpr int EVT_EXTRA_DETAILS_OFFSET = 48;
// The fixed header is 52 bytes, ending where the 4-byte field at EVT_EXTRA_DETAILS_OFFSET (48)
// ends.
constexpr int EVT_HEADER_SIZE = 52;

// The capture header as PmlReader parses it; the *_offset fields are byte positions in the file of
// the parts it reads next, such as the event records, their offsets array and the process, string,
// host and port tables.
struct PmlHeader {
    uint32_t version = 0;
    // Chooses PmlReader::pvoid_size: 8 bytes when set, 4 otherwise.
    bool is_64bit = false;
    std::string computer_name;
    std::string system_root;
    // PmlReader::event_count returns this value, so a capture holds at most 2^32 - 1 events.
    uint32_t number_of_events = 0;
    uint64_t events_offset = 0;
    uint64_t events_offsets_array_offset = 0;
    uint64_t process_table_offset = 0;
    uint64_t strings_table_offset = 0;
    uint64_t icon_table_offset = 0;
    uint32_t windows_major_number = 0;
    uint32_t windows_minor_number = 0;
    uint32_t windows_build_number = 0;
    uint32_t windows_build_number_after_decimal = 0;
    std::string service_pack_name;
    uint32_t number_of_logical_processors = 0;
    uint64_t ram_memory_size = 0;
    uint64_t header_size = 0;
    uint64_t hosts_and_ports_tables_offset = 0;
};

struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string path;
    std::string version;
    std::string company;
    std::string description;
    uint32_t timestamp = 0;
};

struct PmlProcessInfo {
    // This is the key under which ProcessTable stores the process and the index that
    // PmlReader::get_process looks up.
    uint32_t process_index = 0;
    uint32_t process_id = 0;
    uint32_t parent_process_id = 0;
    uint32_t parent_process_index = 0;
    uint64_t authentication_id = 0;
    uint32_t session_number = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t is_virtualized = 0;
    bool is_64bit = false;
    std::string integrity;
    std::string user;
    std::string process_name;
    std::string image_path;
    std::string command_line;
    std::string company;
    std::string version;
    std::string description;
    std::vector<PmlModuleInfo> modules;
};
