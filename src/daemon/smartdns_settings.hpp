#pragma once
// What the daemon's SmartDNS server talks to, as parameters: the product's defaults name public
// resolvers and the PC's own servers, which tests replace with loopback peers.

#include <optional>

#include "platform/adapter_dns_settings.hpp"
#include "smartdns/resolver.hpp"
#include "smartdns/server.hpp"

namespace qv::daemon {

struct SmartDnsSettings {
  std::optional<smartdns::Endpoints> upstreams;       // nothing: the six public resolvers
  std::optional<smartdns::Endpoints> system_servers;  // nothing: the PC's own, read with netsh through `runner`
  smartdns::ProbeSettings probe;
  // UDP sockets sharing the port, each with its receive loop: the program gives its worker threads.
  std::size_t receive_loops = 1;
  // Whether SET_DNS points the PC's adapters at the forwarder and puts them back (the PowerShell steps).
  // Off on Linux, which has no such steps; the daemon's test build turns it on there, with a stand-in
  // powershell on PATH.
  bool adapter_dns = platform::adapter_dns_settings_available();
};

}  // namespace qv::daemon
