#pragma once
// Which two relays a tunnel uses when the environment names them, and the tunnel's session id.

#include <cstdint>
#include <optional>

#include <asio/ip/udp.hpp>

#include "daemon/tunnel_settings.hpp"

namespace qv::daemon {

struct RelayRoutes {
  asio::ip::udp::endpoint a;
  asio::ip::udp::endpoint b;
  bool operator==(const RelayRoutes&) const = default;
};

// RELAY_SERVER_A (else RELAY_SERVER) and RELAY_SERVER_B as IP endpoints: both when both parse whole;
// else the first two comma-separated items of A (trimmed); else A alone with `builtin_b`. None when A is
// unset or does not parse, so that relay discovery is asked.
std::optional<RelayRoutes> relay_routes_from_environment(const EnvironmentReader& read_env,
                                                         const asio::ip::udp::endpoint& builtin_b);

// The relay key from RELAY_PUBLIC_KEY when it is exactly 64 bytes long, read leniently (a bad pair gives a
// zero byte, with which the handshake fails and says so).
std::optional<proto::Key> relay_key_from_environment(const EnvironmentReader& read_env);

// Unix seconds (low 32 bits) XOR the sub-second nanoseconds; 1001 for a clock before 1970.
std::uint32_t tunnel_session_id(std::uint64_t unix_now_us);

}  // namespace qv::daemon
