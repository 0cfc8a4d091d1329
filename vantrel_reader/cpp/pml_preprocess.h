// The filter vocabulary: field ids and metadata, field, operator and event
// class names with their aliases, and the converters of filter values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace pml_pre {

// Ids are explicit and fall in blocks with gaps (0–8, 20–34, 40–42, 50), so each field keeps its
// value whatever is added to another block.
enum FieldId : int {
    FID_EVENT_INDEX = 0,
    FID_EVENT_CLASS = 1,
    FID_OPERATION_EXACT = 2,
    FID_OPERATION_REGEX = 3,
    FID_DURATION = 4,
    FID_TIMESTAMP = 5,
    FID_RESULT_EXACT = 6,
    FID_RESULT_REGEX = 7,
    FID_TID = 8,
    FID_PROCESS_INDEX = 20,
    FID_PROCESS_NAME = 21,
    FID_PID = 22,
    FID_PARENT_PID = 23,
    FID_IMAGE_PATH = 24,
    FID_COMMAND_LINE = 25,
    FID_USER = 26,
    FID_COMPANY = 27,
    FID_VERSION = 28,
    FID_DESCRIPTION = 29,
    FID_INTEGRITY = 30,
    FID_SESSION = 31,
    FID_AUTHENTICATION_ID = 32,
    FID_VIRTUALIZED = 33,
    FID_IS_64_BIT = 34,
    FID_PATH = 40,
    FID_CATEGORY = 41,
    FID_DETAIL = 42,
    FID_STACKTRACE = 50,
};

// The four groups a field belongs to; get_field_category maps a FieldId onto one of them.
enum FieldCategory : int {
    CAT_DIRECT_HEADER = 0,
    CAT_PROCESS = 1,
    CAT_DETAIL = 2,
    CAT_STACKTRACE = 3,
};

// parse_operator returns one of these values as a plain int.
enum OpId : int {
    OP_ID_EQ = 0,
    OP_ID_NE = 1,
    OP_ID_LE = 2,
    OP_ID_GE = 3,
    OP_ID_REGEX = 4,
};

// Per-field flags: whether the field can be filtered at all, can take the ordering operators, and
// can take a regular expression.
struct FieldMeta {
    int field_id;
    bool filterable;
    bool allows_comparison;
    bool allows_regex;
};

// CaseInsensitiveHash and CaseInsensitiveEqual must agree: names equal without regard to case must
// hash alike, or lookups in the CI maps miss.
struct CaseInsensitiveHash {
    size_t operator()(const std::string& s) const;
};
struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const;
};

using CIMap = std::unordered_map<std::string, int, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIMetaMap =
    std::unordered_map<std::string, FieldMeta, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIStrMap =
    std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

// Each table is returned by const reference, and its names are matched without regard to case.
const CIMetaMap& field_registry();
const CIStrMap& field_name_aliases();
const CIMap& operator_aliases();
const CIMap& event_class_name_to_value();

std::string trim(const std::string& text);
std::string to_upper(const std::string& text);
std::string normalize_field_name(const std::string& name);
const FieldMeta* get_field_meta(const std::string& canonical);
FieldCategory get_field_category(int field_id);
int parse_operator(const std::string& text);

std::optional<std::string> is_exact_regex(const std::string& pattern);
std::optional<std::string> is_plain_substring(const std::string& pattern);
bool ci_contains(const std::string& haystack, const std::string& needle);

int convert_event_class(const std::string& text);
int64_t convert_duration_to_ticks(const std::string& text);
// The offset places the written time in a zone east of UTC before the FILETIME is formed.
uint64_t convert_timestamp_to_filetime(const std::string& text, int tz_offset_seconds);
int64_t convert_int(const std::string& text);
int64_t convert_authentication_id(const std::string& text);
int convert_bool(const std::string& text);

}  // namespace pml_pre
