// Events counted by the value one column shows, natively: the command
// line's and the API's summaries count tens of millions of events without
// a row reaching Python.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/pml_reader.h"
#include "filter/pml_fields.h"

// A value as its column shows it: a text, or a number for integer columns.
using GroupKey = std::variant<std::string, int64_t>;
// Values with their counts, in the order of the first event that shows each.
using GroupCounts = std::vector<std::pair<GroupKey, int64_t>>;

// The fields events can be counted by; others throw std::invalid_argument
// naming these.
bool countable_field(FieldId field);
const char* countable_field_names();
// Throws that std::invalid_argument for a field events cannot be counted by.
void check_countable(FieldId field);

// The events at `matches` of `capture` (every event when null), counted by
// the value `field` shows (paths without regard to ASCII case), in the order
// of the first event showing each value; on up to `num_threads` threads (0:
// one per core). Events whose header lies outside the capture show nothing
// and are left out. Throws std::invalid_argument for a field events cannot
// be counted by.
GroupCounts count_events_by(const PmlReader& capture, FieldId field,
                            const std::vector<int64_t>* matches, int tz_offset_seconds,
                            int num_threads);
