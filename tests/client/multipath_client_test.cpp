#include "client/multipath_client.hpp"

#include <atomic>
#include <future>
#include <thread>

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
  client->calibrate_relay_clock(4'000'000 - 5'000'000, clock->steady_now());  // an offset of -5 s
  EXPECT_EQ(client->relay_now_us(), 0u);
  clock->advance(1s);
  EXPECT_EQ(client->relay_now_us(), 0u);
  clock->advance(1s);
  EXPECT_EQ(client->relay_now_us(), 1'000'000u);
}

TEST_F(MultipathClientTest, RelayClockRunsOnSteadyTimeFromItsCalibration) {
  make(1'700'000'000'000'000ULL);
  client->calibrate_relay_clock(1'700'000'000'750'000LL, clock->steady_now() - 250ms);  // 1 s ahead, 250 ms ago
  clock->step_system(-2h);
  EXPECT_EQ(client->relay_now_us(), 1'700'000'001'000'000ULL);
  clock->advance(250ms);
  EXPECT_EQ(client->relay_now_us(), 1'700'000'001'250'000ULL);
}

TEST_F(MultipathClientTest, SilenceAndIdleTimesIgnoreWallClockSteps) {
  make(1'700'000'000'000'000ULL);
  client->calibrate_relay_clock(-5'000'000'000LL, clock->steady_now());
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

TEST_F(MultipathClientTest, RepliesThatKeepFailingTheTimeTestCountAsSilence) {
  make(1'700'000'000'000'000ULL);
  const auto refreshed = [&] {
    clock->advance(1s);
    client->note_rx();
    return client->since_last_rx() == 0ns;
  };
  for (std::uint32_t i = 1; i < MultipathClient::kStaleRepliesAsSilence; ++i) {
    client->note_reply_out_of_time();
  }
  EXPECT_TRUE(refreshed());
  client->note_reply_out_of_time();  // the sixteenth in a row
  EXPECT_FALSE(refreshed());
  EXPECT_EQ(client->since_last_rx(), 1s);  // heartbeats and stale replies no longer keep it young
  client->note_reply_in_time();
  EXPECT_TRUE(refreshed());

  for (std::uint32_t i = 0; i < MultipathClient::kStaleRepliesAsSilence; ++i) {
    client->note_reply_out_of_time();
  }
  EXPECT_FALSE(refreshed());
  client->reset_after_handshake(Route::A);  // a new calibration
  EXPECT_TRUE(refreshed());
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

// The secondary keys are cleared while the egress lock is still held. Were they cleared after it, a
// dispatch in between could register a secondary session's fresh key and lose it to the clearing: the
// relay's replies for that destination would then be dropped as an unknown session.
TEST_F(MultipathClientTest, DispatchWaitsUntilAKeyInstallationHasClearedTheSecondaryKeys) {
  make(1'700'000'000'000'000ULL);
  const UdpEndpoint first(asio::ip::make_address_v4("203.0.113.1"), 1000);
  const auto payload = test::bytes_of("x");
  ASSERT_TRUE(dispatch_packet(*client, first, payload).has_value());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reading{false};
  std::thread reader([&] {  // a return-path lookup that takes its time
    client->secondary_keys.with_shared([&](const auto&) {
      reading = true;
      released.wait();
    });
  });
  ASSERT_TRUE(tools::wait_until([&] { return reading.load(); }));
  std::thread installer([&] { client->install_session_key(test::test_key(60)); });
  ASSERT_TRUE(tools::wait_until([&] { return client->current_session_key() == test::test_key(60); }));
  std::this_thread::sleep_for(50ms);  // the installer is now waiting for the secondary keys

  // A packet to the first destination needs only the egress lock, which the installer still holds.
  std::atomic<bool> dispatched{false};
  std::thread pump([&] {
    (void)dispatch_packet(*client, first, payload);
    dispatched = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(dispatched.load());
  release.set_value();
  reader.join();
  installer.join();
  pump.join();
  EXPECT_TRUE(dispatched.load());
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
