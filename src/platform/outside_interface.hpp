#pragma once
// The interface of the PC's default route outside the tunnel adapter, and the ping command bound to it.
// A game server with a host route through the adapter is reached through the adapter, which drops ICMP;
// a ping bound to this interface measures the direct road instead.

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "platform/process_runner.hpp"

namespace qv::platform {

struct OutsideInterface {
  std::string name;              // Linux: the device a ping binds with -I
  asio::ip::address_v4 address;  // Windows: the source a ping binds with -S
  bool operator==(const OutsideInterface&) const = default;
};

// The IPv4 default route the system would send by (platform/default_route.hpp) among those whose interface
// is not `adapter_name` and has an IPv4 address; none when there is no such route.
std::optional<OutsideInterface> outside_default_interface(std::string_view adapter_name);

// One echo request with a one-second limit to `target`, leaving through `via`; its standard output is
// captured, and it is started without special creation flags.
ProcessRequest direct_ping_command(const asio::ip::address_v4& target, const OutsideInterface& via);

}  // namespace qv::platform
