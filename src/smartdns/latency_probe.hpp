#pragma once
// Which address of an answer a game reaches fastest: the time a TCP connection to each takes to open.

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv::smartdns {

// How the fastest address of an answer is found: a TCP connection to the first port, then to the second.
struct ProbeSettings {
  std::uint16_t first_port = 443;
  std::chrono::milliseconds first_limit{40};
  std::uint16_t second_port = 80;
  std::chrono::milliseconds second_limit{30};
};

inline constexpr std::uint32_t kUnreachableMs = 9999;

// Milliseconds until a TCP connection to the address opened (first port, then second), or kUnreachableMs.
asio::awaitable<std::pair<asio::ip::address_v4, std::uint32_t>> probe_latency(asio::ip::address_v4 address,
                                                                              ProbeSettings probe);

// The address that accepted a connection first, all probed at once; among equal times the first probe to
// finish, and the first address when none connected.
asio::awaitable<asio::ip::address_v4> fastest_address(std::vector<asio::ip::address_v4> addresses, ProbeSettings probe);

}  // namespace qv::smartdns
