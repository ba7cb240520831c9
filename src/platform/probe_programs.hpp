#pragma once
// The outside programs of the desktop's latency probes on each system: Windows' ping, tracert and route;
// Linux's iputils ping (its wait is in seconds) and no tracert, the routing table coming from
// /proc/net/route instead.

#include <optional>
#include <string>

#include <asio/ip/address_v4.hpp>

#include "platform/process_runner.hpp"

namespace qv::platform {

// Where a probe must leave from when its destination is routed into the tunnel adapter: the physical
// interface the default route uses. Linux binds by the interface's name, Windows by its address.
struct ProbeSource {
  std::string interface_name;
  std::optional<asio::ip::address_v4> address;
  bool operator==(const ProbeSource&) const = default;
};

// One echo, one second of waiting; from `source` when given. Nothing when the probe cannot be bound to
// `source` on this system.
std::optional<ProcessRequest> ping_request(const std::string& host, const std::optional<ProbeSource>& source);

// Whether this system's ping writes a reply under 1 ms as its figure ("time=0.013 ms", iputils) rather
// than as "time<1ms" (Windows). Such a figure is a reply all the same, and reads as 1 ms, as Windows' does.
bool ping_writes_sub_millisecond_figures();

// At most 8 hops, 250 ms per reply, no name lookups; nothing where the system has no such program.
std::optional<ProcessRequest> tracert_request(const std::string& address);

// `route print 0.0.0.0` on Windows; nothing on Linux, whose table is read from /proc/net/route.
std::optional<ProcessRequest> route_print_request();

inline constexpr const char* kProcNetRoute = "/proc/net/route";

}  // namespace qv::platform
