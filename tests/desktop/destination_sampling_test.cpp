/*
 * Checks how game server addresses are drawn from netstat's UDP table once the peers of the TCP
 * table are taken out. The tables come from a function passed in, here answering with captured
 * text or with nothing.
 */
#include "desktop/destination_sampling.hpp"

#include <gtest/gtest.h>

#include "fixture_text.hpp"

namespace qv::desktop {
namespace {

using asio::ip::make_address_v4;
using platform::NetstatProtocol;

TEST(DestinationSampling, TcpPeersLeaveTheGamesAddresses) {
  int runs = 0;
  const NetstatSource netstat = [&](NetstatProtocol protocol) -> std::optional<std::string> {
    ++runs;
    return test::fixture_text(protocol == NetstatProtocol::Udp ? "netstat_udp_en.txt" : "netstat_tcp_en.txt");
  };
  // 198.51.100.9 is also a TCP peer (the HTTPS row), so it is no game server.
  EXPECT_EQ(sample_game_destinations(netstat, 123),
            (UdpDestinations{
                {make_address_v4("203.0.113.7"), make_address_v4("192.168.1.20"), make_address_v4("203.0.113.8")},
                {27005, 27006, 27007, 27008, 27009}}));
  // One run per protocol. The check stands before tcp_public_peers, which asks the source again.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(tcp_public_peers(netstat), std::vector<asio::ip::address_v4>{make_address_v4("198.51.100.9")});
}

// A missing table counts as empty and not as an error, for either protocol.
TEST(DestinationSampling, ATableThatCannotBeHadIsEmpty) {
  const NetstatSource none = [](NetstatProtocol) { return std::optional<std::string>(); };
  EXPECT_EQ(sample_game_destinations(none, 123), UdpDestinations{});
  EXPECT_TRUE(tcp_public_peers(none).empty());
  // Without the TCP table nothing is removed.
  const NetstatSource udp_only = [](NetstatProtocol protocol) -> std::optional<std::string> {
    if (protocol == NetstatProtocol::Tcp) {
      return std::nullopt;
    }
    return test::fixture_text("netstat_udp_en.txt");
  };
  EXPECT_EQ(sample_game_destinations(udp_only, 123).addresses.size(), 4u);
}

}  // namespace
}  // namespace qv::desktop
