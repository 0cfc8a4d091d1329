// Detail decoding of registry events.
#pragma once

#include <cstdint>
#include <string>

// extra_data may be null; buf_avail is the number of bytes from extra_data
// to the end of the capture (-1 without extra data).
std::string extract_registry_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                         uint16_t operation, const uint8_t* extra_data,
                                         int32_t extra_size, int32_t buf_avail);
