// Registry events: the key path, the category and the detail members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/pml_event.h"
#include "capture/pml_utils.h"

class JsonBuilder;

// The key path, replacing the content of `out`.
void registry_path(std::string& out, const EventView& e, const ByteReader& detail);
// The stored characters registry_path decodes.
StoredText registry_stored_path(const EventView& e, const ByteReader& detail);
// "Write" for an open or create that made a new key; null where the
// operation table's category stands. For events with a detail area.
const char* registry_category(const EventView& e);
// The detail members; `detail` is the event's (non-empty) detail area.
// Whether the detail of some event of the operation may show a member
// named `member`: false when none can.
bool registry_may_show(uint16_t operation, std::string_view member);
void registry_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail);
