// Detail decoding of file-system events.
#pragma once

#include <cstdint>
#include <string>

class JsonBuilder;

// extra_data may be null (extra_size 0).
void extract_filesystem_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size,
                                           uint16_t operation, const uint8_t* extra_data,
                                           int32_t extra_size, int32_t pvoid_size,
                                           int32_t tz_offset_seconds);
