/*
 * Checks how a time is picked out of ping's printed output and how it is turned into whole
 * microseconds for storing.
 */
#include "daemon/ping_time.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/fixture.hpp"

namespace qv::daemon {
namespace {

TEST(PingTime, OutputsOfPing) {
  struct Case {
    std::string text;
    std::optional<double> ms;
  };
  // An unreadable number does not end the search: "time=abc" is passed over for "tempo=7ms". A "<"
  // value counts as half its bound, so "tempo<4ms" gives 2.0.
  const Case cases[] = {
      {test::read_fixture("ping/windows_en.txt"), 23.0},
      {test::read_fixture("ping/windows_pt.txt"), 12.5},
      {test::read_fixture("ping/windows_below_1ms.txt"), 0.5},
      {test::read_fixture("ping/windows_timeout_pt.txt"), std::nullopt},
      {test::read_fixture("ping/windows_de.txt"), std::nullopt},
      {test::read_fixture("ping/linux_iputils.txt"), 0.045},
      {"time=abc, later tempo=7ms", 7.0},
      {"time=1.2.3ms tempo<4ms", 2.0},
      {"time=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ping_time_ms(c.text), c.ms) << c.text;
  }
  EXPECT_EQ(collect_numeric_prefix("12,5ms TTL"), "12,5");
}

TEST(PingTime, StoredRoundTrip) {
  // Results stay between 1 and the 64-bit maximum: 0.0004 ms is 0.4 us and becomes 1, as do zero,
  // negatives and NaN.
  EXPECT_EQ(round_trip_us(23), 23'000u);
  EXPECT_EQ(round_trip_us(12.5), 12'500u);
  EXPECT_EQ(round_trip_us(0.0004), 1u);
  EXPECT_EQ(round_trip_us(0), 1u);
  EXPECT_EQ(round_trip_us(-3), 1u);
  EXPECT_EQ(round_trip_us(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(round_trip_us(std::numeric_limits<double>::quiet_NaN()), 1u);
}

}  // namespace
}  // namespace qv::daemon
