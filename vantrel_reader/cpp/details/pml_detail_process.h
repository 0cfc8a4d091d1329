// Process, thread and image-load events: the image path and the detail
// members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/pml_event.h"
#include "capture/pml_utils.h"

class JsonBuilder;

// The image path of a process defined or created, or of a loaded image;
// replaces the content of `out` (empty for the other operations).
void process_path(std::string& out, const EventView& e, const ByteReader& detail);
// The stored characters of that path, where they lie (empty when none).
StoredText process_stored_path(const EventView& e, const ByteReader& detail);
// The detail members; `detail` is the event's (non-empty) detail area.
// Whether the detail of some event of the operation may show a member
// named `member` (process_detail writes them): false when none can.
bool process_may_show(uint16_t operation, std::string_view member);
void process_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail);
