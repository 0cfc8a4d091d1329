// Detail decoding of network and profiling events.
#pragma once

#include <cstdint>
#include <string>

std::string extract_network_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation);
std::string extract_profiling_detail_json(const uint8_t* detail_data, int32_t detail_size);
