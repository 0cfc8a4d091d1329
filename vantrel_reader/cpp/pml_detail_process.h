// Detail decoding of process, thread and image-load events.
#pragma once

#include <cstdint>
#include <string>

// A forward declaration is enough, because the functions below take the builder only by reference.
class JsonBuilder;

// Adds the members of one process-class event, chosen by `operation`, to `jb`.
void extract_process_detail_json(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation, uint32_t tid, int32_t pvoid_size);

// Each handler takes the raw detail bytes and their size and reads them from offset 0.
void handle_process_defined_create(const uint8_t* d, int32_t size, JsonBuilder& jb);
void handle_process_exit_stats(const uint8_t* d, int32_t size, JsonBuilder& jb);
void handle_thread_create(const uint8_t* d, int32_t size, JsonBuilder& jb);
void handle_thread_exit(const uint8_t* d, int32_t size, uint32_t tid, JsonBuilder& jb);
void handle_load_image(const uint8_t* d, int32_t size, int32_t pvoid_size, JsonBuilder& jb);
void handle_process_start(const uint8_t* d, int32_t size, JsonBuilder& jb);
