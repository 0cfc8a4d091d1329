// Registry events: the key path, the category and the detail members.
#pragma once

#include <cstdint>
#include <string>

#include "pml_event.h"
#include "pml_utils.h"

class JsonBuilder;

// The key path, replacing the content of `out`.
void registry_path(std::string& out, const EventView& e, const ByteReader& detail);
// The stored characters registry_path decodes.
StoredText registry_stored_path(const EventView& e, const ByteReader& detail);
// "Write" for an open or create that made a new key; null where the
// operation table's category stands. For events with a detail area.
const char* registry_category(const EventView& e);
// The detail members; `detail` is the event's (non-empty) detail area.
void registry_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail);
