#pragma once
// The reply packet the interceptor writes into the adapter: a 20-byte IPv4 header (don't fragment, TTL
// 64, a valid header checksum), an 8-byte UDP header without checksum, and the payload.

#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/endpoint.hpp"

namespace qv::client {

inline constexpr std::size_t kIpv4UdpHeaders = 28;
// The largest payload whose lengths fit the 16-bit header fields.
inline constexpr std::size_t kMaxIpv4UdpPayload = 65535 - kIpv4UdpHeaders;

// Writes the 28 + payload.size() bytes of the packet to the front of `out`, which must be that large,
// and returns that length. payload.size() must be at most kMaxIpv4UdpPayload.
std::size_t build_ipv4_udp_packet(std::span<std::uint8_t> out, std::span<const std::uint8_t> payload,
                                  const proto::Ipv4Endpoint& source, const proto::Ipv4Endpoint& destination);

}  // namespace qv::client
