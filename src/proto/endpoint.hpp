#pragma once

#include <array>
#include <cstdint>
#include <variant>

// Socket-free endpoint values: the protocol only ever carries IPv4 endpoints, and callers convert from
// their socket library's endpoint type.
namespace qv::proto {

struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> octets{};  // network order
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

struct Ipv6Endpoint {
  std::array<std::uint8_t, 16> octets{};
  std::uint16_t port = 0;
  bool operator==(const Ipv6Endpoint&) const = default;
};

// No endpoint (std::monostate), an IPv4 or an IPv6 endpoint. Only IPv4 endpoints reach the wire.
using Endpoint = std::variant<std::monostate, Ipv4Endpoint, Ipv6Endpoint>;

}  // namespace qv::proto
