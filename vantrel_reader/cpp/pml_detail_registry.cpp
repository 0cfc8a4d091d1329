#include "pml_detail_registry.h"

std::string extract_registry_detail_json(const uint8_t*, int32_t, uint16_t, const uint8_t*,
                                         int32_t, int32_t) {
    return "{}";
}
