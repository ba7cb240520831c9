/*
 * Checks the keyed hash against fixed answers first, then the secondary session id built on it.
 * The id is the hash of session id, address family, address and port with the top bit cleared, so
 * it fits in 31 bits. It depends on nothing else, which is why equal inputs must give equal ids.
 */
#include "client/secondary_id.hpp"

#include <array>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "client/siphash13.hpp"

namespace qv::client {
namespace {

// Known answers from CPython 3.11's hash() of bytes(range(n)), which is SipHash-1-3 with a zero key when
// PYTHONHASHSEED=0.
TEST(SipHash13, MatchesIndependentImplementation) {
  // The lengths lie around the hash's 8-byte words: 7 is all tail, 8 has an empty tail, 9 leaves
  // one byte over. 18 is the length of the IPv4 input hashed below.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {18, 0xadc2c0b63044067dULL}, {30, 0xd427c34ee09470c6ULL},
  };
  for (const auto& [length, expected] : cases) {
    std::vector<std::uint8_t> data(length);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    EXPECT_EQ(siphash13(data, 0, 0), expected) << length;
  }
}

TEST(SecondaryId, HashesSessionFamilyAddressAndPort) {
  const asio::ip::udp::endpoint server(asio::ip::make_address_v4("203.0.113.7"), 27015);
  // session id 0x01020304 LE, family 0 as u64 LE, octets, port LE.
  const std::array<std::uint8_t, 18> input{0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 203, 0, 113, 7, 0x87, 0x69};
  // Port 27015 is 0x6987, hence the final bytes 0x87, 0x69.
  EXPECT_EQ(secondary_id(0x01020304, server), siphash13(input, 0, 0) & 0x7FFFFFFF);
}

TEST(SecondaryId, StablePerDestinationAndDistinctAcrossPortsAndSessions) {
  const asio::ip::udp::endpoint a(asio::ip::make_address_v4("203.0.113.7"), 27015);
  const asio::ip::udp::endpoint b(asio::ip::make_address_v4("203.0.113.7"), 27016);
  EXPECT_EQ(secondary_id(42, a), secondary_id(42, a));
  EXPECT_NE(secondary_id(42, a), secondary_id(42, b));
  EXPECT_NE(secondary_id(42, a), secondary_id(43, a));
  EXPECT_LE(secondary_id(42, a), 0x7FFFFFFFu);
  const asio::ip::udp::endpoint v6(asio::ip::make_address_v6("2001:db8::7"), 27015);
  EXPECT_NE(secondary_id(42, v6), secondary_id(42, a));
}

}  // namespace
}  // namespace qv::client
