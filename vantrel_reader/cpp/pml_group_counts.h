// Events counted by the value one column shows, natively: the command
// line's and the API's summaries count tens of millions of events without
// a row reaching Python.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pml_fields.h"

// A value as its column shows it: a text, or a number for integer columns.
using GroupKey = std::variant<std::string, int64_t>;
// Values with their counts, in the order of the first event that shows each.
using GroupCounts = std::vector<std::pair<GroupKey, int64_t>>;

// The fields events can be counted by; others throw std::invalid_argument
// naming these.
bool countable_field(FieldId field);
const char* countable_field_names();
