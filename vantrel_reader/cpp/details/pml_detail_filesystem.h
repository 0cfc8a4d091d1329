// File-system events: the path, the category and the detail members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/pml_event.h"
#include "capture/pml_utils.h"

class JsonBuilder;

// The file's path (a directory query's with its search pattern), replacing
// the content of `out`.
void filesystem_path(std::string& out, const EventView& e, const ByteReader& detail);
// The stored characters of the path filesystem_path shows, when it shows
// them as they are (all but directory queries): false otherwise.
bool filesystem_stored_path(const EventView& e, const ByteReader& detail, StoredText& out);
// A directory query's path as filesystem_path shows it (the folder, a
// separator, the search pattern), as UTF-16LE units written to the start
// of `units` (its size only grows): their number. -1 when the event is no
// directory query or a part of its path is stored in one-byte characters.
int64_t query_directory_path_utf16(const EventView& e, const ByteReader& detail,
                                   std::vector<uint8_t>& units);
// The category where the detail bytes tell more than the operation table:
// a create or set-information that writes, a directory query, some
// control codes; null where the table's category stands.
const char* filesystem_category(const EventView& e, const ByteReader& detail);
// Whether the detail of some event of the operation may show a member
// named `member`: false when none can.
bool filesystem_may_show(uint16_t operation, std::string_view member);
// The detail members; `detail` is the event's (non-empty) detail area.
void filesystem_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail,
                       int tz_offset_seconds);
