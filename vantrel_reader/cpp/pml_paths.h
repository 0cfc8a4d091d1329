// Path and category of an event, derived from its detail bytes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "pml_consts.h"

// Read-only state shared by the functions that work on events of one capture.
struct ScanContext {
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;
    const NameTable* op_lut = nullptr;
    const NameTable* sub_op_lut = nullptr;
    const NameTable* err_lut = nullptr;
    const NameTable* category_lut = nullptr;
    int pvoid_size = 8;
    int tz_offset_seconds = 0;
};

using HostnameLut = std::unordered_map<std::string, std::string>;
using PortLut = std::unordered_map<uint32_t, std::string>;

// Network detail layout shared by the path and the operation name.
constexpr int32_t NET_FLAGS = 0;
constexpr uint16_t NET_FLAG_SRC_IPV4 = 1;
constexpr uint16_t NET_FLAG_DST_IPV4 = 2;
constexpr uint16_t NET_FLAG_TCP = 4;
constexpr int32_t NET_SRC_IP = 8;
constexpr int32_t NET_DST_IP = 24;
constexpr int32_t NET_SRC_PORT = 40;
constexpr int32_t NET_DST_PORT = 42;
constexpr int32_t NET_ENDPOINTS_SIZE = 44;

// Offset of the detail area of an event, or -1 when the area is absent or
// does not lie wholly inside the capture.
int64_t detail_area_offset(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                           uint32_t details_size, int32_t pvoid_size);

std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                         uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                         uint32_t details_size, int32_t pvoid_size);
// The same, replacing the content of `out` (whose capacity is reused).
void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len,
                       int64_t event_offset, uint32_t event_class, uint16_t operation,
                       uint16_t stacktrace_depth, uint32_t details_size, int32_t pvoid_size);
std::string extract_registry_path(const uint8_t* detail, int32_t dsz, uint16_t operation);
std::string extract_filesystem_path(const uint8_t* detail, int32_t dsz, uint16_t operation,
                                    int32_t pvoid_size);
std::string extract_process_path(const uint8_t* detail, int32_t dsz, uint16_t operation,
                                 int32_t pvoid_size);
std::string extract_network_path(const uint8_t* detail, int32_t dsz);
std::string extract_network_path_resolved(const uint8_t* detail, int32_t detail_size,
                                          const HostnameLut* hostname_lut,
                                          const PortLut* port_lut);
std::string format_ipv4(const uint8_t* raw);
std::string format_ipv6(const uint8_t* raw);

std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation);
std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class,
                                      uint16_t operation, uint16_t stacktrace_depth,
                                      uint32_t details_size, uint32_t extra_details_offset);
