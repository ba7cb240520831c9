/*
 * Feeds a table of IPv4 addresses to is_tunnelable_ipv4 and compares each answer with the expected
 * one, naming the address on a mismatch.
 */
#include "client/tunnelable.hpp"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

TEST(IsTunnelableIpv4, PublicAddressesOnlyAndTheEdgesOfEachBlock) {
  const struct {
    const char* address;
    bool tunnelable;
  } cases[] = {
      {"0.0.0.0", false},         {"0.1.2.3", true},      {"255.255.255.255", false}, {"255.255.255.254", true},
      {"127.0.0.1", false},       {"10.8.0.2", false},    {"100.63.255.255", true},   {"100.64.0.1", false},
      {"100.128.0.1", true},      {"169.254.1.1", false}, {"172.15.0.1", true},       {"172.31.255.255", false},
      {"172.32.0.1", true},       {"192.168.1.1", false}, {"192.169.0.1", true},      {"224.0.0.1", false},
      {"239.255.255.255", false}, {"240.0.0.1", true},    {"203.0.113.9", true},      {"8.8.8.8", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_tunnelable_ipv4(asio::ip::make_address_v4(c.address)), c.tunnelable) << c.address;
}

}  // namespace
}  // namespace qv::client
