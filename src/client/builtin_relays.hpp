#pragma once
// The system's own two relays, as both programs name them when nothing else does: the daemon's routes A
// and B when neither the environment nor the relay record gives any, the relay the desktop probes when no
// variable names one, and the labels the desktop's status shows for the routes while the daemon names
// none. Real relays of the deployment go here; these documentation addresses reach nobody.

#include <array>
#include <cstdint>
#include <string>

#include <asio/ip/udp.hpp>

namespace qv::client {

struct BuiltinRelay {
  std::array<unsigned char, 4> address;
  std::uint16_t port;
  char route;  // 'A' or 'B'

  asio::ip::udp::endpoint endpoint() const;
  // The dotted address without the port.
  std::string host() const;
  // 20 characters: the endpoint, padded with spaces, then the route in parentheses.
  std::string label() const;
};

inline constexpr BuiltinRelay kBuiltinRelayA{{203, 0, 113, 10}, 443, 'A'};
inline constexpr BuiltinRelay kBuiltinRelayB{{203, 0, 113, 20}, 4433, 'B'};

}  // namespace qv::client
