/*
 * Builds one static table of every event field and one table of operator spellings. Both are made
 * on first use and shared afterwards. Name and operator lookups trim blanks at both ends and fold
 * ASCII letter case, then scan their table in order, so the first match wins. field_info indexes
 * the field table by the numeric FieldId, so the table's order must follow the enum's.
 * operator_set maps a field's filter kind to the operators it accepts, and the text helpers filter
 * the spelling table by that set to build lists for messages.
 */
#include "filter/pml_fields.h"

#include <algorithm>

namespace {

using K = ColumnKind;
using S = FieldSource;
using V = FilterValue;

// Value kinds as Python receives them from read_events_batch.
constexpr const char* INT = "int";          // int
constexpr const char* TEXT = "text";        // str
constexpr const char* BOOL = "bool";        // True or False
constexpr const char* BOOL_NA = "bool_na";  // True, False, or the text "n/a"
constexpr const char* DURATION = "duration";  // seconds as "%.7f" text, "" when pending
constexpr const char* DETAIL = "detail";    // dict of str keys and str or int values
constexpr const char* STACK = "stack";      // list of unsigned 64-bit ints
constexpr const char* TEXTS = "text_list";  // list of str

// The entries follow FieldId's order exactly, because field_info reads the entry at the id's
// number. A new field must go at the same position in both the enum and this table.
const std::vector<FieldInfo>& table() {
    static const std::vector<FieldInfo> fields = {
        {FieldId::EventIndex, "event_index", {}, K::Integer, INT, S::Index, V::Integer,
         "Position of the event in the capture, from 0"},
        {FieldId::EventClass, "event_class", {"event class", "eventclass"}, K::Text, TEXT,
         S::Header, V::EventClass,
         "Event class: Process, Registry, File System, Profiling or Network"},
        {FieldId::Operation, "operation", {}, K::Text, TEXT, S::Header, V::Text,
         "Operation name, e.g. RegQueryValue or CreateFile"},
        {FieldId::Duration, "duration", {}, K::Text, DURATION, S::Header, V::Duration,
         "Time the operation took, in seconds; empty while pending"},
        {FieldId::Timestamp, "timestamp",
         {"date_filetime", "date", "time", "datetime", "date and time", "date_and_time"},
         K::Text, TEXT, S::Header, V::Timestamp, "Date and time of the event"},
        {FieldId::Result, "result", {}, K::Text, TEXT, S::Header, V::Text,
         "Result of the operation, e.g. SUCCESS or NAME NOT FOUND"},
        {FieldId::Tid, "tid", {"thread_id", "thread id"}, K::Integer, INT, S::Header, V::Integer,
         "Thread id"},
        {FieldId::ProcessIndex, "process_index", {}, K::Integer, INT, S::Header, V::Integer,
         "Index of the event's process in the process table"},
        {FieldId::ProcessName, "process_name", {"processname", "process name"}, K::SharedText, TEXT,
         S::Process, V::Text, "Process name"},
        {FieldId::Pid, "pid", {"process_id"}, K::Integer, INT, S::Process, V::Integer,
         "Process id"},
        {FieldId::ParentPid, "parent_pid", {"parent pid", "parentpid"}, K::Integer, INT,
         S::Process, V::Integer, "Parent process id"},
        {FieldId::ImagePath, "image_path", {"imagepath", "image path"}, K::SharedText, TEXT,
         S::Process, V::Text, "Path of the process's executable"},
        {FieldId::CommandLine, "command_line", {"commandline", "command line"}, K::SharedText, TEXT,
         S::Process, V::Text, "Command line of the process"},
        {FieldId::User, "user", {}, K::SharedText, TEXT, S::Process, V::Text,
         "Account the process runs as"},
        {FieldId::Company, "company", {}, K::SharedText, TEXT, S::Process, V::Text,
         "Company named in the executable's version information"},
        {FieldId::Version, "version", {}, K::SharedText, TEXT, S::Process, V::Text,
         "Version of the executable"},
        {FieldId::Description, "description", {}, K::SharedText, TEXT, S::Process, V::Text,
         "Description of the executable"},
        {FieldId::Integrity, "integrity", {}, K::SharedText, TEXT, S::Process, V::Text,
         "Integrity level of the process"},
        {FieldId::Session, "session", {}, K::Integer, INT, S::Process, V::Integer,
         "Session number of the process"},
        {FieldId::AuthenticationId, "authentication_id",
         {"authenticationid", "authentication id"}, K::Text, TEXT, S::Process,
         V::AuthenticationId, "Logon session id of the process, HIGH:LOW in hexadecimal"},
        {FieldId::Virtualized, "virtualized", {}, K::BooleanOrText, BOOL_NA, S::Process, V::Bool,
         "Whether the process runs virtualized; n/a when unknown"},
        {FieldId::Is64Bit, "is_64_bit", {"is_process_64bit", "architecture"}, K::Boolean, BOOL,
         S::Process, V::Bool, "Whether the process is 64-bit"},
        {FieldId::Path, "path", {}, K::Text, TEXT, S::Detail, V::Text,
         "Path of the file, registry key or network endpoints the event touches"},
        {FieldId::Category, "category", {}, K::Text, TEXT, S::Detail, V::Text,
         "Category of the operation, e.g. Read, Write or Read Metadata"},
        {FieldId::Detail, "detail", {"details"}, K::Text, DETAIL, S::Detail, V::Text,
         "Operation details as named members (a JSON object); detail.NAME filters on one member"},
        {FieldId::Stacktrace, "stacktrace", {"stack trace"}, K::Frames, STACK, S::None, V::None,
         "Return addresses of the event's call stack, innermost first"},
        {FieldId::StackLocations, "stack_locations", {"stack locations"}, K::TextList, TEXTS,
         S::None, V::None,
         "Each stack frame as MODULE+0xOFFSET in the module that holds it (the process's, "
         "else the System process's), or 0xADDRESS"},
    };
    return fields;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only space, tab, CR and LF are stripped. An all-blank text becomes empty, which matches no name,
// alias or operator spelling, since none of those is empty.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Spellings are lower case; `text` matches one in any ASCII letter case.
bool same_folded(std::string_view text, const char* spelling) {
    // Only `text` is folded, so a spelling holding an upper-case letter could never match. For
    // example, "Process Name" folds to "process name" and matches the process_name alias.
    const std::string_view s(spelling);
    if (text.size() != s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(text[i]) != s[i]) return false;
    return true;
}

}  // namespace

const std::vector<FieldInfo>& field_table() { return table(); }

const FieldInfo& field_info(FieldId id) { return table()[static_cast<size_t>(id)]; }

// Checks each field's canonical name before its aliases, in table order. For example, " Date "
// trims to "Date", folds to "date" and returns the timestamp field through its alias.
const FieldInfo* find_field(std::string_view name) {
    const std::string_view t = trimmed(name);
    for (const FieldInfo& f : table()) {
        if (same_folded(t, f.name)) return &f;
        for (const char* alias : f.aliases)
            if (same_folded(t, alias)) return &f;
    }
    return nullptr;
}

// Each operator has several spellings, kept together. operator_texts and find_operator both walk
// this order.
const std::vector<OperatorSpelling>& operator_spellings() {
    static const std::vector<OperatorSpelling> spellings = {
        {FilterOp::Eq, "=="},    {FilterOp::Eq, "is"},         {FilterOp::Eq, "equals"},
        {FilterOp::Ne, "!="},    {FilterOp::Ne, "is_not"},     {FilterOp::Ne, "not_equals"},
        {FilterOp::Le, "<="},    {FilterOp::Le, "le"},         {FilterOp::Le, "less_equal"},
        {FilterOp::Ge, ">="},    {FilterOp::Ge, "ge"},         {FilterOp::Ge, "more_equal"},
        {FilterOp::Contains, "contains"},  {FilterOp::BeginsWith, "begins_with"},
        {FilterOp::EndsWith, "ends_with"}, {FilterOp::Regex, "regex"},
    };
    return spellings;
}

// When nothing matches, `op` is left as it was and false is returned, so the caller must not read
// `op` then.
bool find_operator(std::string_view text, FilterOp& op) {
    const std::string_view t = trimmed(text);
    for (const OperatorSpelling& s : operator_spellings()) {
        if (same_folded(t, s.text)) {
            op = s.op;
            return true;
        }
    }
    return false;
}

// The event class takes every operator because it compares either as a number or as the shown
// class name. Every other non-text filter kind (integer, duration, timestamp, authentication id,
// bool) takes only ==, !=, <= and >=.
OperatorSet operator_set(const FieldInfo& field) {
    switch (field.filter) {
        case FilterValue::None: return OperatorSet::None;
        case FilterValue::Text: return OperatorSet::Text;
        case FilterValue::EventClass: return OperatorSet::Any;
        default: return OperatorSet::Comparison;
    }
}

// Text sets take everything except <= and >=. Comparison sets take exactly those two plus == and
// !=.
bool takes_operator(OperatorSet set, FilterOp op) {
    const bool comparison = op == FilterOp::Le || op == FilterOp::Ge;
    const bool equality = op == FilterOp::Eq || op == FilterOp::Ne;
    switch (set) {
        case OperatorSet::None: return false;
        case OperatorSet::Comparison: return comparison || equality;
        case OperatorSet::Text: return !comparison;
        case OperatorSet::Any: return true;
    }
    // Reached only with a value outside the listed enumerators.
    return false;
}

// For example, Comparison yields twelve spellings (three each for ==, != , <= and >=), and Text
// yields the other ten.
std::vector<const char*> operator_texts(OperatorSet set) {
    std::vector<const char*> texts;
    for (const OperatorSpelling& s : operator_spellings())
        if (takes_operator(set, s.op)) texts.push_back(s.text);
    return texts;
}

// Adds ", " only between spellings. The None set yields an empty text.
std::string operator_list_text(OperatorSet set) {
    std::string out;
    for (const char* text : operator_texts(set)) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}
