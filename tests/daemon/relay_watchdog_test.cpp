#include "daemon/relay_watchdog.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "daemon_test_support.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using test::v4;
using Lines = std::vector<std::vector<std::string>>;

constexpr const char* kBypassOn = "No relay answers: game traffic goes directly to the game server until they are back";
constexpr const char* kBypassOff = "Relays are back: game traffic goes through the tunnel again";

// A base of its own, so the counter exists before the fixture's settings hand its writer to the watchdog.
struct TickCounter {
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
};

class RelayWatchdogTest : public ::testing::Test, protected TickCounter, protected test::DaemonFixture {
 protected:
  RelayWatchdogTest() : DaemonFixture({.watchdog = {.tick = 2ms, .after_tick = [ticks = ticks] { ++*ticks; }}}) {
    state->optimization_active = true;
    state->generation = 1;
    with_routed([](auto& routed) { routed = {v4("203.0.113.9"), v4("198.51.100.7")}; });
  }
  ~RelayWatchdogTest() override {
    watchdog.abort();
    runtime.run(watchdog.join());
  }
  void start() { watchdog = async::spawn(runtime.executor(), relay_watchdog_loop(state, 1)); }
  // Lets the watchdog look at least once, from start to end, at the clock and relays as they stand now
  // (the tick under way may have read them before the change).
  void some_ticks() const {
    const auto seen = ticks->load();
    EXPECT_TRUE(tools::wait_until([&] { return ticks->load() >= seen + 2 || watchdog.finished(); }));
  }

  test::LogCapture log;
  async::Task watchdog;
};

TEST_F(RelayWatchdogTest, BypassAfterThreeSecondsBackAfterTwoSteadySeconds) {
  auto client = publish_client();
  start();
  clock->advance(2900ms);
  some_ticks();
  EXPECT_FALSE(state->bypass_active);
  EXPECT_TRUE(processes->requests().empty());

  clock->advance(100ms);
  ASSERT_TRUE(tools::wait_until([&] { return processes->requests().size() == 2; }));
  EXPECT_TRUE(state->bypass_active);
  EXPECT_EQ(log.count_exact(kDaemonTarget, kBypassOn), 1u);
  EXPECT_EQ(processes->command_lines(), (Lines{test::delete_line("198.51.100.7"), test::delete_line("203.0.113.9")}));
  processes->clear();

  // Fresh for 1.9 s, then one tick of silence: the count starts again.
  client->note_rx();
  some_ticks();
  clock->advance(1900ms);
  client->note_rx();
  some_ticks();
  clock->advance(1500ms);
  some_ticks();
  client->note_rx();
  some_ticks();
  clock->advance(1900ms);
  client->note_rx();
  some_ticks();
  EXPECT_TRUE(state->bypass_active);
  EXPECT_TRUE(processes->requests().empty());

  clock->advance(100ms);
  client->note_rx();
  ASSERT_TRUE(tools::wait_until([&] { return processes->requests().size() == 4; }));
  EXPECT_FALSE(state->bypass_active);
  EXPECT_EQ(log.count_exact(kDaemonTarget, kBypassOff), 1u);
  EXPECT_EQ(processes->command_lines(), (Lines{test::delete_line("198.51.100.7"), test::add_line("198.51.100.7"),
                                               test::delete_line("203.0.113.9"), test::add_line("203.0.113.9")}));
  EXPECT_EQ(log.count_exact(kDaemonTarget, kBypassOn), 1u);
}

TEST_F(RelayWatchdogTest, WithoutAClientNothingChanges) {
  start();
  clock->advance(10s);
  some_ticks();
  EXPECT_FALSE(state->bypass_active);
  EXPECT_TRUE(processes->requests().empty());
}

TEST_F(RelayWatchdogTest, EndsWhenSwitchedOffOrSuperseded) {
  start();
  some_ticks();
  EXPECT_FALSE(watchdog.finished());
  state->generation = 2;
  EXPECT_TRUE(tools::wait_until([&] { return watchdog.finished(); }));
  state->generation = 1;
  start();
  some_ticks();
  state->optimization_active = false;
  EXPECT_TRUE(tools::wait_until([&] { return watchdog.finished(); }));
}

TEST_F(RelayWatchdogTest, ASwitchOffWhileWaitingForTheRoutesWins) {
  publish_client();
  // Someone (a switch-off) holds routed_ips when the silence is noticed.
  auto held = state->routed_ips.try_lock();
  clock->advance(3s);
  start();
  // The first tick already sees the silence and then waits for the lock, so no further tick comes.
  EXPECT_TRUE(tools::wait_until([&] { return ticks->load() >= 1; }));
  state->optimization_active = false;
  held.reset();
  EXPECT_TRUE(tools::wait_until([&] { return watchdog.finished(); }));
  EXPECT_FALSE(state->bypass_active);
  EXPECT_TRUE(processes->requests().empty());
}

}  // namespace
}  // namespace qv::daemon
