/*
 * Checks how a raw captured IPv4 packet is sorted into UDP, TCP or neither, and which addresses,
 * ports and payload are read from it. Each packet is a default UDP one with single fields
 * overridden, so a case shows the effect of that field alone.
 */
#include "client/captured_packet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "raw_packets.hpp"

namespace qv::client {
namespace {

using test::RawPacket;

std::string kind_of(const CapturedPacket& packet) {
  if (const auto* udp = std::get_if<CapturedUdp>(&packet)) {
    return "udp:" + std::string(udp->payload.begin(), udp->payload.end());
  }
  return std::holds_alternative<CapturedTcp>(packet) ? "tcp" : "other";
}

TEST(CapturedPacket, Classification) {
  struct Case {
    const char* what;
    RawPacket packet;
    std::string kind;
  };
  // The default UDP part is 8 header bytes plus "ping", so 12 is its true length: 13 runs past the
  // packet and is refused, while 12 over "pingpong" drops the last four bytes. Fragment 0x2000 has
  // offset zero and still holds the UDP header; 0x00B9 has a nonzero offset and does not.
  const Case cases[] = {
      {"plain UDP", {}, "udp:ping"},
      {"28 bytes, UDP length 8", {.payload = ""}, "udp:"},
      {"27 bytes", {.payload = "", .cut_to = 27}, "other"},
      {"UDP length 7", {.udp_length = 7}, "other"},
      {"UDP length past the packet", {.udp_length = 13}, "other"},
      {"UDP length shorter than the packet", {.payload = "pingpong", .udp_length = 12}, "udp:ping"},
      {"header with options", {.header_words = 6}, "udp:ping"},
      {"header length below five words", {.header_words = 4}, "other"},
      {"later fragment", {.fragment = 0x00B9}, "other"},
      {"first fragment", {.fragment = 0x2000}, "udp:ping"},
      {"TCP", {.protocol = 6, .payload = ""}, "tcp"},
      {"TCP of 19 bytes", {.protocol = 6, .cut_to = 19}, "other"},
      {"ICMP", {.protocol = 1}, "other"},
      {"IPv6", {.version = 6}, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(classify_captured_packet(c.packet.bytes())), c.kind) << c.what;
  }
}

TEST(CapturedPacket, EndpointsAndTcpDestination) {
  // Seven header words put the ports at byte 28, so reading them at a fixed offset of 20 would
  // fail here.
  const auto packet = RawPacket{.header_words = 7}.bytes();
  const auto udp = std::get<CapturedUdp>(classify_captured_packet(packet));
  EXPECT_EQ(udp.local, (proto::Ipv4Endpoint{{192, 168, 1, 20}, 50000}));
  EXPECT_EQ(udp.remote, (proto::Ipv4Endpoint{{203, 0, 113, 9}, 3074}));
  const auto tcp = std::get<CapturedTcp>(classify_captured_packet(RawPacket{.protocol = 6}.bytes()));
  EXPECT_EQ(tcp.destination, (std::array<std::uint8_t, 4>{203, 0, 113, 9}));
}

}  // namespace
}  // namespace qv::client
