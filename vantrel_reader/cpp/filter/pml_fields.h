// The event fields: one table of every column and filter field, with its
// accepted spellings, how it is rendered and how it filters. Column
// resolution, filter compilation, the renderer and the Python binding all
// read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The sink call a rendered column makes for every row: text, integer,
// boolean or frames, or, for a flag that may be unknown, boolean or text.
// A SharedText column takes shared_text: a text every row of the same
// process repeats; a TextList column a list of texts. Time (nanoseconds
// since 1970 UTC) and Seconds columns take the typed values of a sink that
// asks for them (see RowSink::typed); no field renders them otherwise.
enum class ColumnKind {
    Text, SharedText, Integer, Boolean, BooleanOrText, Frames, TextList, Time, Seconds
};

enum class FieldId : uint8_t {
    EventIndex,
    EventClass,
    Operation,
    Duration,
    Timestamp,
    Result,
    Tid,
    ProcessIndex,
    ProcessName,
    Pid,
    ParentPid,
    ImagePath,
    CommandLine,
    User,
    Company,
    Version,
    Description,
    Integrity,
    Session,
    AuthenticationId,
    Virtualized,
    Is64Bit,
    Path,
    Category,
    Detail,
    Stacktrace,
    StackLocations,
};

// How a filter value for the field is read.
enum class FilterValue : uint8_t {
    None,              // the field does not filter
    Integer,           // decimal or 0x-hexadecimal
    EventClass,        // a class name or its number
    Duration,          // seconds
    Timestamp,         // date and time in the caller's zone
    AuthenticationId,  // "HIGH:LOW" in hexadecimal, or an integer
    Bool,              // True/False or 1/0
    Text,              // a text or a regular expression
};

// Where a filter leaf finds the field's value.
enum class FieldSource : uint8_t {
    Index,    // the event's position
    Header,   // the event header
    Process,  // the event's process
    Detail,   // texts derived from the detail bytes
    None,
};

struct FieldInfo {
    FieldId id;
    const char* name;                     // canonical
    std::vector<const char*> aliases;     // other accepted spellings, lower case
    ColumnKind column;                    // the sink call the renderer makes
    const char* type;                     // the value's kind, as Python sees it
    FieldSource source;
    FilterValue filter;                   // None: not filterable
    const char* description;

    bool filterable() const { return filter != FilterValue::None; }
};

// Every field, in column order.
const std::vector<FieldInfo>& field_table();
const FieldInfo& field_info(FieldId id);
// The field a name or alias stands for (blanks at either end trimmed, ASCII
// letters folded), or null.
const FieldInfo* find_field(std::string_view name);

// Filter operators. On texts, Eq and Ne compare the whole text and
// Contains, BeginsWith and EndsWith a part of it, all folding ASCII letter
// case; Regex searches.
enum class FilterOp : uint8_t { Eq, Ne, Le, Ge, Contains, BeginsWith, EndsWith, Regex };

// Which operators a leaf takes, by what it tests.
enum class OperatorSet : uint8_t {
    None,        // not filterable
    Comparison,  // numbers and times: == != <= >=
    Text,        // texts: == != contains begins_with ends_with regex
    Any,         // the event class (a number shown as a name) and detail members
};
OperatorSet operator_set(const FieldInfo& field);
// A leaf on a detail member ("detail.NAME") takes every operator.
constexpr OperatorSet DETAIL_MEMBER_OPERATORS = OperatorSet::Any;
bool takes_operator(OperatorSet set, FilterOp op);
// The spellings of the operators of a set, in table order.
std::vector<const char*> operator_texts(OperatorSet set);
// The spellings joined by ", ", for messages.
std::string operator_list_text(OperatorSet set);
// The operator a spelling stands for ("==", "is", "regex", ...), or false.
bool find_operator(std::string_view text, FilterOp& op);
// The accepted spellings of each operator, for descriptions.
struct OperatorSpelling {
    FilterOp op;
    const char* text;
};
const std::vector<OperatorSpelling>& operator_spellings();
