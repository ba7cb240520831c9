#include "client/multipath_client.hpp"

#include <gtest/gtest.h>

#include "client/dispatch.hpp"
#include "loopback_fixture.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

class MultipathClientTest : public ::testing::Test {
 protected:
  void make(std::uint64_t system_us) {
    clock = std::make_shared<test::ManualClock>(system_us);
    client = test::make_client(runtime.executor(), relay.endpoint(), relay.endpoint(), clock);
    ASSERT_TRUE(client);
  }

  test::Runtime runtime{1};
  test::PlainPeer relay;
  std::shared_ptr<test::ManualClock> clock;
  std::shared_ptr<MultipathClient> client;
};

TEST_F(MultipathClientTest, RelayClockStartsOnTheWallClockAndNeverGoesBelowZero) {
  make(4'000'000);
  EXPECT_EQ(client->relay_now_us(), 4'000'000u);
  client->calibrate_relay_clock(4'000'000 - 5'000'000);  // an offset of -5 s
  EXPECT_EQ(client->relay_now_us(), 0u);
  clock->advance(1s);
  EXPECT_EQ(client->relay_now_us(), 0u);
  clock->advance(1s);
  EXPECT_EQ(client->relay_now_us(), 1'000'000u);
}

TEST_F(MultipathClientTest, RelayClockRunsOnSteadyTimeFromItsCalibration) {
  make(1'700'000'000'000'000ULL);
  client->calibrate_relay_clock(1'700'000'001'000'000LL);  // relay 1 s ahead
  clock->step_system(-2h);
  EXPECT_EQ(client->relay_now_us(), 1'700'000'001'000'000ULL);
  clock->advance(250ms);
  EXPECT_EQ(client->relay_now_us(), 1'700'000'001'250'000ULL);
}

TEST_F(MultipathClientTest, SilenceAndIdleTimesIgnoreWallClockSteps) {
  make(1'700'000'000'000'000ULL);
  client->calibrate_relay_clock(-5'000'000'000LL);
  client->note_rx();
  EXPECT_EQ(client->since_last_rx(), 0ns);
  clock->step_system(1h);
  EXPECT_EQ(client->since_last_rx(), 0ns);
  clock->advance(5200ms);
  EXPECT_EQ(client->since_last_rx(), 5200ms);
  EXPECT_EQ(client->since_game_traffic(), 5200ms);
  clock->step_system(-3h);
  EXPECT_EQ(client->since_last_check(), 5200ms);
}

TEST_F(MultipathClientTest, InstallingAKeyKeepsTheDefaultDestinationAndForgetsSecondaries) {
  make(1'700'000'000'000'000ULL);
  const UdpEndpoint first(asio::ip::make_address_v4("203.0.113.1"), 1000);
  const UdpEndpoint second(asio::ip::make_address_v4("203.0.113.2"), 1000);
  const auto payload = test::bytes_of("x");
  ASSERT_TRUE(dispatch_packet(*client, first, payload).has_value());
  ASSERT_TRUE(dispatch_packet(*client, second, payload).has_value());
  const std::uint32_t id = client->egress_state.with([](EgressState& s) { return s.secondaries.begin()->second.id; });
  ASSERT_TRUE(client->secondary_key(id).has_value());

  client->install_session_key(test::test_key(50));
  EXPECT_TRUE(client->current_session_key() == test::test_key(50));
  EXPECT_FALSE(client->secondary_key(id).has_value());
  client->egress_state.with([&](EgressState& state) {
    EXPECT_EQ(state.default_dest, first);
    EXPECT_TRUE(state.secondaries.empty());
    EXPECT_TRUE(state.main_key == test::test_key(50));
  });
}

TEST_F(MultipathClientTest, SnapshotCarriesRouteFiguresCountsAndFlags) {
  make(1'700'000'000'000'000ULL);
  const MonoTime now = clock->steady_now();
  client->stats(Route::A).with([&](RouteStats& stats) {
    stats.record_probe_sent(1, now);
    stats.record_probe_reply(1, now + 30ms);
  });
  client->stats(Route::B).with([&](RouteStats& stats) {
    for (std::uint64_t seq = 1; seq <= 10; ++seq) {
      stats.record_probe_sent(seq, now);
    }
    for (std::uint64_t seq = 1; seq <= 9; ++seq) {
      stats.record_probe_reply(seq, now + 45ms);
    }
  });
  client->count_rx(Route::A);
  client->count_rx(Route::B);
  client->count_rx(Route::B);
  client->set_egress_route(Route::B);
  client->publish_decision({Route::B, false, true});
  clock->advance(1100ms);

  MultipathSnapshot expected;
  expected.rtt_a_us = 30'000;
  expected.rtt_b_us = 45'000;
  expected.rx_count_a = 1;
  expected.rx_count_b = 2;
  expected.loss_a_permille = 0;    // one counted probe
  expected.loss_b_permille = 100;  // one of ten lost
  expected.down_a = true;          // 1.07 s since its reply, limit 0.8 s
  expected.down_b = false;         // lossy: limit 2.5 s
  expected.egress_is_b = true;
  expected.primary_is_b = true;
  expected.duplicating = false;
  expected.fec = true;
  EXPECT_EQ(client->stats_snapshot(), expected);
}

TEST_F(MultipathClientTest, PolicyTickPublishesTheDecision) {
  make(1'700'000'000'000'000ULL);
  EXPECT_TRUE(client->duplicating());  // both routes until the first tick
  client->policy_tick();
  const DecisionFlags flags = client->decision_flags();
  EXPECT_FALSE(flags.primary_is_b);
  EXPECT_FALSE(flags.duplicating);
  EXPECT_FALSE(flags.fec_on);
  clock->advance(1s);  // no heartbeat replies: both routes down
  client->policy_tick();
  EXPECT_TRUE(client->duplicating());
}

}  // namespace
}  // namespace qv::client
