// What an event's detail bytes show: its operation name, path, category
// and detail members. Dispatches by event class to the pml_detail_* files,
// each of which holds one class's path, category and detail code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "details/pml_detail_network.h"
#include "events/pml_event.h"
#include "capture/pml_reader.h"
#include "capture/pml_utils.h"

// The inputs of an operation's name: class, code, the file-system
// sub-operation (-1 for none) and the network protocol.
struct OperationCode {
    enum Protocol : uint8_t { NONE, TCP, UDP };
    uint32_t event_class = 0;
    uint16_t operation = 0;
    int16_t sub_operation = -1;
    Protocol protocol = NONE;

    // Distinct for distinct codes: a key for caching names.
    uint64_t key() const {
        return uint64_t{event_class} << 32 | uint64_t{operation} << 16 |
               static_cast<uint64_t>(sub_operation + 1) << 2 | protocol;
    }
};
OperationCode operation_code(const EventView& e);
// "RegQueryValue", "QueryDirectory", "TCP Send", "<Unknown: 77>", ...
std::string operation_name(const OperationCode& code);

// The names that network endpoints resolve to: the capture's tables.
struct EndpointNames {
    const HostnameTable* hosts = nullptr;
    const PortTable* ports = nullptr;
};

// The path the event touches, replacing the content of `out` (whose
// capacity is reused). Network endpoints resolve through `names`; without
// them they are shown as numbers.
void event_path(std::string& out, const EventView& e, const EndpointNames* names);

// event_path for a pass over many events: the paths of the network
// endpoints met last are kept rather than built again.
class EventPaths {
public:
    explicit EventPaths(const EndpointNames& names) : names_(names), network_(names.hosts, names.ports) {}
    // event_path's text for `e`; valid until the next call.
    std::string_view path(const EventView& e);
    // The UTF-16 units of a path made of stored UTF-16 texts (a directory
    // query's folder and search pattern): true and `out` set, valid until
    // the next call; false for any other path.
    bool built_utf16(const EventView& e, StoredText& out);

private:
    EndpointNames names_;
    NetworkPaths network_;
    std::string path_;
    std::vector<uint8_t> units_;
};

// The stored characters of the path event_path shows, when it shows them
// as they are (UTF-16 up to its first zero unit, one-byte characters
// without trailing zeros): true and `out` set; false when the path is
// built from more than one stored text.
bool event_stored_path(const EventView& e, StoredText& out);

// The category the operation table gives, or an empty text.
const std::string& table_category(const EventView& e);
// The category the category column shows: the table's, refined by the
// detail bytes where they tell more (a create that writes, a rename). The
// text is kept by the operation tables or the program: no copy is made.
std::string_view event_category_text(const EventView& e);

// The detail members as one flat JSON object written at the start of
// `storage`, whose size is kept from call to call (see JsonBuilder);
// returns the object's length. "{}" when there is nothing to decode.
size_t event_detail_json(std::string& storage, const EventView& e, int tz_offset_seconds);
// The same as a text of its own.
std::string event_detail_json(const EventView& e, int tz_offset_seconds);
// The value of the detail member named `name` (ASCII letter case folded;
// the first of that name), as the detail object shows it unescaped, written
// at the start of `storage`: its length, or -1 when there is no such member.
int64_t event_detail_member(std::string& storage, const EventView& e, int tz_offset_seconds,
                            std::string_view name);
// Whether an event of this class and operation may have a detail member
// named `name`: false when the detail of no such event can, which a filter
// on the member learns from the event header alone.
bool detail_may_have_member(uint32_t event_class, uint16_t operation, std::string_view name);
