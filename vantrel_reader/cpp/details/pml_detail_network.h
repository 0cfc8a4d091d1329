// Network and profiling events: the endpoints path and the detail members.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "events/pml_event.h"
#include "capture/pml_reader.h"

class JsonBuilder;

// Bit of a network event's first detail byte: set for TCP, clear for UDP.
constexpr uint8_t NET_FLAG_TCP = 4;

// "host:port -> host:port", replacing the content of `out`; empty when the
// detail is too short. Hosts and ports resolve through the tables when
// given and not empty, else show as numbers.
void network_path(std::string& out, const ByteReader& detail, const HostnameTable* hosts,
                  const PortTable* ports);
// network_path's texts for the endpoints met last. A path depends on the
// detail's first bytes alone (flags, addresses, ports), and the events of
// one connection repeat them: a filter testing paths builds each once.
class NetworkPaths {
public:
    NetworkPaths(const HostnameTable* hosts, const PortTable* ports) : hosts_(hosts), ports_(ports) {}
    // network_path's text for `detail`; valid until the next call.
    const std::string& path(const ByteReader& detail);

private:
    // What network_path reads: the flags, then the addresses and ports.
    static constexpr size_t ENDPOINTS_SIZE = 36;
    static constexpr int SLOT_BITS = 8;
    static constexpr size_t SLOTS = size_t{1} << SLOT_BITS;
    struct Slot {
        bool used = false;
        uint16_t flags = 0;
        std::array<uint8_t, ENDPOINTS_SIZE> endpoints{};
        std::string path;
    };
    const HostnameTable* hosts_;
    const PortTable* ports_;
    std::array<Slot, SLOTS> slots_;
    std::string short_;  // the (empty) path of a detail too short for a key
};

// The detail members; `detail` is the event's (non-empty) detail area.
void network_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail);
// Whether a profiling event's detail may show a member named `member`
// (network details name their members in the capture: any may).
bool profiling_may_show(std::string_view member);
void profiling_detail(JsonBuilder& jb, const ByteReader& detail);
