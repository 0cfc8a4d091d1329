// Detail decoding of network and profiling events.
#pragma once

#include <cstdint>
#include <string>

class JsonBuilder;

void extract_network_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation);
void extract_profiling_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size);
