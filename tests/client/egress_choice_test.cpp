/*
 * Checks how an egress route is chosen from two optional round-trip times and how a set of samples
 * is reduced to one median. A first choice takes the lower time, while a recheck stays on a
 * current route that answered unless the other is clearly faster.
 */
#include "client/egress_choice.hpp"

#include <gtest/gtest.h>

#include "client/relay_handshake.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using Rtt = std::optional<std::chrono::nanoseconds>;

TEST(EgressChoice, FasterRelayWinsAndRechecksNeedAClearGain) {
  struct Case {
    const char* name;
    Rtt a;
    Rtt b;
    Route current;
    bool recheck;
    // Empty means that no choice could be made; staying put is reported by naming the current
    // route.
    std::optional<Route> expected;
  };
  // A recheck needs both a ratio and an absolute gain: 3.9 ms is below 0.8 x 5 = 4 ms, yet the
  // gain of 1.1 ms is too small.
  const Case cases[] = {
      {"neither answered", std::nullopt, std::nullopt, Route::A, false, std::nullopt},
      {"only B answered", std::nullopt, 30ms, Route::A, false, Route::B},
      {"only A answered", 30ms, std::nullopt, Route::B, true, Route::A},
      {"B faster", 30ms, 20ms, Route::A, false, Route::B},
      {"equal gives A", 20ms, 20ms, Route::B, false, Route::A},
      {"recheck: 25 is not below 0.8 x 30", 30ms, 25ms, Route::A, true, Route::A},
      {"recheck: 20 is clearly faster", 30ms, 20ms, Route::A, true, Route::B},
      {"recheck: gain below 2 ms", 5ms, 3900us, Route::A, true, Route::A},
      {"recheck: current did not answer", std::nullopt, 40ms, Route::A, true, Route::B},
      {"recheck: candidate is current", 20ms, 30ms, Route::A, true, Route::A},
      {"recheck: back to A only when clearly faster", 23ms, 30ms, Route::B, true, Route::A},
      {"recheck: A not clearly faster (24 is not below 0.8 x 30)", 24ms, 30ms, Route::B, true, Route::B},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_egress(c.a, c.b, c.current, c.recheck), c.expected) << c.name;
  }
}

// The element at index size / 2 fits these cases: {3, 9} gives index 1, so 9, and {1, 5, 9} gives
// index 1, so 5.
TEST(MedianRtt, MiddleElementOfTheSortedSamples) {
  EXPECT_EQ(median_rtt({}), std::nullopt);
  EXPECT_EQ(median_rtt({7ms}), 7ms);
  EXPECT_EQ(median_rtt({9ms, 3ms}), 9ms);  // the larger of two
  EXPECT_EQ(median_rtt({9ms, 1ms, 5ms}), 5ms);
}

}  // namespace
}  // namespace qv::client
