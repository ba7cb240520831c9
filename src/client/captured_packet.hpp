#pragma once
// What a packet caught on the tunnel adapter is: a UDP datagram the tunnel carries, a TCP segment (which
// must leave the tunnel at once), or something else.

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "proto/endpoint.hpp"

namespace qv::client {

struct CapturedUdp {
  proto::Ipv4Endpoint local;   // the game's endpoint (source)
  proto::Ipv4Endpoint remote;  // the game server's (destination)
  std::span<const std::uint8_t> payload;
};

struct CapturedTcp {
  std::array<std::uint8_t, 4> destination;
};

struct CapturedOther {};

using CapturedPacket = std::variant<CapturedUdp, CapturedTcp, CapturedOther>;

// UDP: at least 28 bytes; version 4; header length h of 5 words or more, the packet at least h + 8 bytes;
// protocol 17; not a later fragment (its bytes would be read as a UDP header); UDP length L above 7 and
// within the packet. The IPv4 total length and both checksums are not looked at.
// TCP: version 4, header length 5 words or more, at least 20 bytes, protocol 6.
CapturedPacket classify_captured_packet(std::span<const std::uint8_t> packet);

}  // namespace qv::client
