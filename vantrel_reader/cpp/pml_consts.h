// Event record layout, event classes and the code-to-name tables.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

// Fixed event header (offsets from the start of the record).
constexpr int EVT_PROCESS_INDEX = 0;
constexpr int EVT_THREAD_ID = 4;
constexpr int EVT_EVENT_CLASS = 8;
constexpr int EVT_OPERATION = 12;
constexpr int EVT_DURATION = 20;
constexpr int EVT_DATE_FILETIME = 28;
constexpr int EVT_RESULT = 36;
constexpr int EVT_STACKTRACE_DEPTH = 40;
constexpr int EVT_DETAILS_SIZE = 44;
constexpr int EVT_EXTRA_DETAILS_OFFSET = 48;
constexpr int EVT_HEADER_SIZE = 52;

// Event classes.
constexpr uint32_t EC_PROCESS = 1;
constexpr uint32_t EC_REGISTRY = 2;
constexpr uint32_t EC_FILE_SYSTEM = 3;
constexpr uint32_t EC_PROFILING = 4;
constexpr uint32_t EC_NETWORK = 5;

// File-system operations that carry a sub-operation in their first detail byte.
constexpr uint16_t FS_QueryInformationFile = 25;
constexpr uint16_t FS_SetInformationFile = 26;
constexpr uint16_t FS_QueryVolumeInformation = 30;
constexpr uint16_t FS_SetVolumeInformation = 31;
constexpr uint16_t FS_DirectoryControl = 32;
constexpr uint16_t FS_LockUnlockFile = 37;
constexpr uint16_t FS_PlugAndPlay = 47;

constexpr uint64_t EPOCH_AS_FILETIME = 116444736000000000ULL;
constexpr uint64_t TICKS_PER_SECOND = 10000000ULL;

// Result code of a request still pending: empty result and duration.
constexpr uint32_t RESULT_PENDING = 0x00000103;

using NameTable = std::unordered_map<uint32_t, std::string>;

inline uint32_t lut_key(uint32_t high, uint32_t low) { return (high << 16) | low; }

bool fs_has_sub_op(uint32_t operation);

NameTable build_operation_lut();
NameTable build_sub_operation_lut();
NameTable build_error_lut();
NameTable build_category_lut();
