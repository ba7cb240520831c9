/*
 * Reads the IPv4 header in place and tests each length before the fields it guards, so a short or
 * malformed packet comes out as CapturedOther instead of causing a read past the end. The UDP
 * payload it returns is a view into the caller's packet and is good only as long as those bytes
 * are.
 */
#include "client/captured_packet.hpp"

#include "proto/byte_order.hpp"

namespace qv::client {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

proto::Ipv4Endpoint endpoint_at(const std::uint8_t* address, const std::uint8_t* port) {
  return proto::Ipv4Endpoint{{address[0], address[1], address[2], address[3]}, proto::be::load<std::uint16_t>(port)};
}

}  // namespace

CapturedPacket classify_captured_packet(std::span<const std::uint8_t> packet) {
  const std::size_t n = packet.size();
  if (n < 20 || packet[0] >> 4 != 4) {
    return CapturedOther{};
  }
  const std::size_t h = std::size_t{packet[0] & 0x0Fu} * 4;
  if (h < 20) {
    return CapturedOther{};
  }
  const std::uint8_t protocol = packet[9];
  if (protocol == kProtocolTcp) {
    return CapturedTcp{{packet[16], packet[17], packet[18], packet[19]}};
  }
  // The mask drops the flag bits and keeps the 13-bit offset, so a first fragment (offset 0) still
  // goes on to the UDP length check.
  const bool later_fragment = (proto::be::load<std::uint16_t>(&packet[6]) & 0x1FFF) != 0;
  if (protocol != kProtocolUdp || n < 28 || n < h + 8 || later_fragment) {
    return CapturedOther{};
  }
  const std::size_t udp_length = proto::be::load<std::uint16_t>(&packet[h + 4]);
  if (udp_length <= 7 || n < h + udp_length) {
    return CapturedOther{};
  }
  return CapturedUdp{endpoint_at(&packet[12], &packet[h]), endpoint_at(&packet[16], &packet[h + 2]),
                     packet.subspan(h + 8, udp_length - 8)};
}

}  // namespace qv::client
