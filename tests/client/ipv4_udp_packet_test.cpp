/*
 * Builds IPv4 packets with a UDP header from a payload and two endpoints, then checks them byte by
 * byte. One test covers the header fields for several payload sizes, the other compares the
 * checksum with a value worked out by hand.
 */
#include "client/ipv4_udp_packet.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::client {
namespace {

// Reads a 16-bit field in network byte order: bytes 0x0C 0x02 give 0x0C02, which is 3074.
std::uint16_t word(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

TEST(Ipv4UdpPacket, HeaderFieldsAndChecksum) {
  const proto::Ipv4Endpoint server{{203, 0, 113, 9}, 3074};
  const proto::Ipv4Endpoint game{{192, 168, 1, 20}, 50000};
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{1500}}) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) {
      payload[i] = static_cast<std::uint8_t>(i * 13);
    }
    // The buffer is 7 bytes too long and filled with 0xEE, so the returned length must be that of
    // the packet, and fields expected to be zero must really be written.
    std::vector<std::uint8_t> packet(kIpv4UdpHeaders + size + 7, 0xEE);
    ASSERT_EQ(build_ipv4_udp_packet(packet, payload, server, game), kIpv4UdpHeaders + size);
    packet.resize(kIpv4UdpHeaders + size);
    EXPECT_EQ(packet[0], 0x45);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(word(packet, 2), size + 28);
    EXPECT_EQ(word(packet, 4), 0);
    // Don't Fragment is set and the fragment offset is 0.
    EXPECT_EQ(word(packet, 6), 0x4000);
    EXPECT_EQ(packet[8], 64);
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 12, packet.begin() + 20),
              (std::vector<std::uint8_t>{203, 0, 113, 9, 192, 168, 1, 20}));
    EXPECT_EQ(word(packet, 20), 3074);
    EXPECT_EQ(word(packet, 22), 50000);
    EXPECT_EQ(word(packet, 24), size + 8);
    // In UDP over IPv4 a zero checksum means that none was computed.
    EXPECT_EQ(word(packet, 26), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 28, packet.end()), payload);
    // A valid header sums to 0xFFFF in ones' complement, checksum included.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) {
      sum += word(packet, i);
    }
    // The first fold can carry again, as 0x8FFFF becomes 0x10007, so a second one is needed to
    // reach 16 bits.
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu) << size;
  }
}

TEST(Ipv4UdpPacket, KnownChecksum) {
  // Words 4500 0080 0000 4000 4011 C000 0201 0A08 0002 sum to 0x1919C, folded 0x919D, inverted 0x6E62.
  std::vector<std::uint8_t> packet(128);
  build_ipv4_udp_packet(packet, std::vector<std::uint8_t>(100), {{192, 0, 2, 1}, 1}, {{10, 8, 0, 2}, 2});
  EXPECT_EQ(word(packet, 10), 0x6E62);
}

}  // namespace
}  // namespace qv::client
