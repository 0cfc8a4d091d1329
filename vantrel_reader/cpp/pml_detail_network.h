// Network and profiling events: the endpoints path and the detail members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pml_event.h"
#include "pml_reader.h"

class JsonBuilder;

// Bit of a network event's first detail byte: set for TCP, clear for UDP.
constexpr uint8_t NET_FLAG_TCP = 4;

// "host:port -> host:port", replacing the content of `out`; empty when the
// detail is too short. Hosts and ports resolve through the tables when
// given and not empty, else show as numbers.
void network_path(std::string& out, const ByteReader& detail, const HostnameTable* hosts,
                  const PortTable* ports);
// The detail members; `detail` is the event's (non-empty) detail area.
void network_detail(JsonBuilder& jb, const EventView& e, const ByteReader& detail);
// Whether a profiling event's detail may show a member named `member`
// (network details name their members in the capture: any may).
bool profiling_may_show(std::string_view member);
void profiling_detail(JsonBuilder& jb, const ByteReader& detail);
