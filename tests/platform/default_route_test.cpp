/*
 * Runs a table of route lists through preferred_default_route, which answers with an index into
 * the list, or with nothing when the list is empty.
 */
#include "platform/default_route.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// Two of these wrapped to 32 bits give 4294967294, below the second route's 4294967295, so a
// wrapping sum would wrongly pick index 0.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The first number is the route metric: {256, 25} sums to 281 and loses to {0, 50}.
TEST(DefaultRoute, LowestRouteMetricPlusInterfaceMetric) {
  struct Case {
    const char* what;
    std::vector<DefaultRouteMetrics> routes;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"no routes", {}, std::nullopt},
      {"one route", {{0, 0}}, 0},
      // The usual table: every route metric 0, Wi-Fi (interface metric 50) listed before Ethernet (25).
      {"route metrics all zero", {{0, 50}, {0, 25}}, 1},
      {"a Hyper-V switch listed first loses to Ethernet", {{0, 5000}, {0, 25}, {0, 50}}, 1},
      {"a VPN with the lowest interface metric wins", {{0, 25}, {0, 1}}, 1},
      {"the route metric counts too", {{256, 25}, {0, 50}}, 1},
      {"the sum, not either metric alone", {{10, 40}, {40, 5}}, 1},
      {"equal sums keep the first", {{25, 25}, {0, 50}, {50, 0}}, 0},
      {"sums beyond 32 bits do not wrap", {{kMax, kMax}, {kMax, 0}}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preferred_default_route(c.routes), c.expected) << c.what;
}

}  // namespace
}  // namespace qv::platform
