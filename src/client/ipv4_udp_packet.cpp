/*
 * Lays out a reply packet in the caller's buffer field by field and checksums the IPv4 header in
 * place once its addresses are written.
 */
#include "client/ipv4_udp_packet.hpp"

#include <algorithm>

#include "proto/byte_order.hpp"

namespace qv::client {
namespace {

std::uint16_t header_checksum(std::span<const std::uint8_t, 20> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < header.size(); i += 2) {
    sum += proto::be::load<std::uint16_t>(&header[i]);
  }
  // Adds the carries above 16 bits back in; it has to loop because a fold can carry again, as
  // 0x1FFFF becomes 0x10000 and then 1.
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::size_t build_ipv4_udp_packet(std::span<std::uint8_t> out, std::span<const std::uint8_t> payload,
                                  const proto::Ipv4Endpoint& source, const proto::Ipv4Endpoint& destination) {
  const std::size_t total = kIpv4UdpHeaders + payload.size();
  std::uint8_t* p = out.data();
  p[0] = 0x45;
  p[1] = 0;
  proto::be::store(p + 2, static_cast<std::uint16_t>(total));
  proto::be::store(p + 4, std::uint16_t{0});
  proto::be::store(p + 6, std::uint16_t{0x4000});
  p[8] = 64;
  p[9] = 17;
  // The sum covers this field too, so it must be zero until the header is summed, whatever bytes
  // the buffer held before.
  proto::be::store(p + 10, std::uint16_t{0});
  std::copy(source.octets.begin(), source.octets.end(), p + 12);
  std::copy(destination.octets.begin(), destination.octets.end(), p + 16);
  proto::be::store(p + 10, header_checksum(std::span<const std::uint8_t, 20>(p, 20)));
  proto::be::store(p + 20, source.port);
  proto::be::store(p + 22, destination.port);
  // The UDP length counts its own 8-byte header: 100 payload bytes give 108 here and 128 in the
  // IPv4 length.
  proto::be::store(p + 24, static_cast<std::uint16_t>(payload.size() + 8));
  proto::be::store(p + 26, std::uint16_t{0});
  std::copy(payload.begin(), payload.end(), p + kIpv4UdpHeaders);
  return total;
}

}  // namespace qv::client
