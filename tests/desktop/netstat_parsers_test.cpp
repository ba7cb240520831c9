#include "desktop/netstat_parsers.hpp"

#include <gtest/gtest.h>

#include "fixture_text.hpp"

namespace qv::desktop {
namespace {

using asio::ip::address_v4;
using asio::ip::make_address_v4;
using test::fixture_text;

TEST(NetstatUdp, RowsOfOneProcess) {
  const auto table = fixture_text("netstat_udp_en.txt");
  // Private remotes stay (the tunnel filter comes later), loopback goes, another pid (12) and a pid
  // prefix do not count, the IPv6 row gives its port once, a port above 65535 gives none.
  EXPECT_EQ(parse_netstat_udp(table, 123),
            (UdpDestinations{{make_address_v4("203.0.113.7"), make_address_v4("192.168.1.20"),
                              make_address_v4("198.51.100.9"), make_address_v4("203.0.113.8")},
                             {27005, 27006, 27007, 27008, 27009}}));
  EXPECT_EQ(parse_netstat_udp(table, 4312), (UdpDestinations{{}, {500}}));
  EXPECT_EQ(parse_netstat_udp(table, 1), UdpDestinations{});
  EXPECT_EQ(parse_netstat_udp(fixture_text("netstat_udp_ptbr.txt"), 777),
            (UdpDestinations{{make_address_v4("203.0.113.50")}, {3074, 3075}}));
  EXPECT_EQ(parse_netstat_udp("udp 0.0.0.0:+7 1.2.3.4:5 9\nUDP 0.0.0.0:7 x 9\nUDP 1 2 9", 9),
            (UdpDestinations{{make_address_v4("1.2.3.4")}, {7}}));
}

TEST(NetstatTcp, PublicPeersOfEveryRow) {
  EXPECT_EQ(parse_netstat_tcp_peers(fixture_text("netstat_tcp_en.txt")),
            std::vector<address_v4>{make_address_v4("198.51.100.9")});
  EXPECT_EQ(parse_netstat_tcp_peers(fixture_text("netstat_tcp_ptbr.txt")),
            std::vector<address_v4>{make_address_v4("203.0.113.60")});
  EXPECT_TRUE(parse_netstat_tcp_peers("TCP 1.1.1.1:1 *:* X 1\nTCP 1.1.1.1:1 255.255.255.255:1 X\n").empty());
}

}  // namespace
}  // namespace qv::desktop
