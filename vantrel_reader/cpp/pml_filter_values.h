// Filter values: the converters of the values a filter leaf compares with,
// and the shapes of patterns that need no regular expression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pml_filter {

// "^name$" with only letters, digits, '_' and blanks inside: the name.
std::optional<std::string> is_exact_regex(const std::string& pattern);
// A pattern without regular-expression syntax: the text it searches for.
std::optional<std::string> is_plain_substring(const std::string& pattern);
// Substring search folding ASCII letter case.
bool ci_contains(const std::string& haystack, const std::string& needle);

// Each converter returns -1 (0 for times) when the text is not a value of
// its kind.
int convert_event_class(const std::string& text);
int64_t convert_duration_to_ticks(const std::string& text);
uint64_t convert_timestamp_to_filetime(const std::string& text, int tz_offset_seconds);
int64_t convert_int(const std::string& text);
int64_t convert_authentication_id(const std::string& text);
int convert_bool(const std::string& text);

}  // namespace pml_filter
