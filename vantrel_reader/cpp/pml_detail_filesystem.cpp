/*
 * Answers every file-system event with an empty JSON object, whatever its detail bytes.
 */
#include "pml_detail_filesystem.h"

std::string extract_filesystem_detail_json(const uint8_t*, int32_t, uint16_t, const uint8_t*,
                                           int32_t, int32_t, int32_t) {
    return "{}";
}
