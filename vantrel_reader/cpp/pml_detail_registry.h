// Detail decoding of registry events.
#pragma once

#include <cstdint>
#include <string>

#include "pml_detail_common.h"

class JsonBuilder;

// extra_data may be null; buf_avail is the number of bytes from extra_data
// to the end of the capture (-1 without extra data).
void extract_registry_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size,
                                         uint16_t operation, const uint8_t* extra_data,
                                         int32_t extra_size, int32_t buf_avail);

// What every registry handler receives besides the JSON builder.
struct RegDetailCtx {
    DetailReader& dr;            // whole detail area, standing after the key path's info word
    const uint8_t* extra_data;   // may be null
    int32_t extra_size;          // 0 without extra data
    int32_t extra_buf_avail;     // bytes from extra_data to the end of the capture, or -1
    bool path_is_ascii;
    int32_t path_count;
    uint16_t operation;
};

void handle_reg_open_create(RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_query_enum_key(RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_set_value(RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_query_enum_value(RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_set_info_key(RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_load_key(RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_rename_key(RegDetailCtx& ctx, JsonBuilder& jb);

// Largest multi-string entry (in UTF-16 code units) shown when no limit
// applies.
constexpr int32_t REG_MULTI_SZ_NO_LIMIT = 0x7FFFFFFF;

// Appends at most one "Data" member for a value of `reg_type` whose data
// (`length` bytes) starts at the reader's cursor; advances the cursor.
void read_reg_data(DetailReader& dr, JsonBuilder& jb, uint32_t reg_type, uint32_t length,
                   int32_t multi_sz_entry_limit);

// The type name when there is one, else "<Unknown: N>".
std::string format_reg_type_str(const char* tn, uint32_t rtype);
