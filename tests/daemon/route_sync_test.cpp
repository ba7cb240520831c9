#include "daemon/route_sync.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/optimization_switch.hpp"
#include "daemon_test_support.hpp"
#include "platform/packet_capture.hpp"

namespace qv::daemon {
namespace {

using test::add_line;
using test::delete_line;
using test::FakeProcessRunner;
using test::v4;
using Lines = std::vector<std::vector<std::string>>;
using Addresses = std::set<asio::ip::address_v4>;

TEST(CollectNewHostRoutes, RelaysAndPrivateAddressesAreLeftOut) {
  Addresses wanted;
  collect_new_host_routes({v4("203.0.113.9"), v4("192.0.2.1"), v4("192.168.1.1"), v4("10.0.0.5"), v4("203.0.113.9"),
                           v4("198.51.100.2"), v4("100.64.0.1")},
                          {asio::ip::make_address("192.0.2.1"), asio::ip::make_address("::ffff:198.51.100.2")}, wanted);
  EXPECT_EQ(wanted, (Addresses{v4("203.0.113.9"), v4("198.51.100.2")}));
}

class RouteSyncTest : public ::testing::Test, protected test::DaemonFixture {
 protected:
  RouteSyncTest() { state->optimization_active = true; }
  void sync(std::vector<asio::ip::address_v4> requested) { runtime.run(sync_routes(state, std::move(requested))); }

  test::LogCapture log;
};

TEST_F(RouteSyncTest, AddsNewPrunesOldAndSkipsTheRelays) {
  publish_client();  // relays on 127.0.0.1, which is never routed anyway
  sync({v4("203.0.113.9"), v4("198.51.100.7")});
  EXPECT_EQ(routed(), (Addresses{v4("203.0.113.9"), v4("198.51.100.7")}));
  EXPECT_EQ(processes->command_lines(), (Lines{delete_line("198.51.100.7"), add_line("198.51.100.7"),
                                               delete_line("203.0.113.9"), add_line("203.0.113.9")}));
  processes->clear();
  sync({v4("203.0.113.9"), v4("203.0.113.10")});
  EXPECT_EQ(routed(), (Addresses{v4("203.0.113.9"), v4("203.0.113.10")}));
  EXPECT_EQ(processes->command_lines(),
            (Lines{delete_line("198.51.100.7"), delete_line("203.0.113.10"), add_line("203.0.113.10")}));
  processes->clear();
  sync({});
  EXPECT_TRUE(routed().empty());
  EXPECT_EQ(processes->command_lines(), (Lines{delete_line("203.0.113.9"), delete_line("203.0.113.10")}));
}

TEST_F(RouteSyncTest, BypassRecordsWithoutAddingAndAFailedAddIsRetried) {
  state->bypass_active = true;
  sync({v4("203.0.113.9")});
  EXPECT_EQ(routed(), Addresses{v4("203.0.113.9")});
  EXPECT_TRUE(processes->requests().empty());

  state->bypass_active = false;
  processes->set_script([](const platform::ProcessRequest& request) {
    return FakeProcessRunner::output("", test::line(request) == add_line("198.51.100.7") ? 1 : 0);
  });
  sync({v4("203.0.113.9"), v4("198.51.100.7")});
  EXPECT_EQ(routed(), Addresses{v4("203.0.113.9")});
  EXPECT_EQ(log.count("Failed to add host route for 198.51.100.7: route add exited with status: exit code: 1"), 1u);
  processes->set_script({});
  processes->clear();
  sync({v4("203.0.113.9"), v4("198.51.100.7")});
  EXPECT_EQ(routed(), (Addresses{v4("203.0.113.9"), v4("198.51.100.7")}));
  EXPECT_EQ(processes->command_lines(), (Lines{delete_line("198.51.100.7"), add_line("198.51.100.7")}));
}

TEST_F(RouteSyncTest, NothingWhileOff) {
  state->optimization_active = false;
  sync({v4("203.0.113.9")});
  EXPECT_TRUE(routed().empty());
  EXPECT_TRUE(processes->requests().empty());
}

TEST_F(RouteSyncTest, ASwitchOffWhileWaitingForTheRoutesWins) {
  // The sync has to check the switch after it gets this lock. A check made before the wait would
  // still see the optimization on and add a route that nobody removes.
  auto held = state->routed_ips.try_lock();  // a switch-off holds the set while it removes the routes
  const async::Task sync = async::spawn(runtime.executor(), sync_routes(state, {v4("203.0.113.9")}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Cleared before the lock is released, so the waiting sync finds the switch off when it wakes.
  state->optimization_active = false;
  held.reset();
  runtime.run(sync.join());
  EXPECT_TRUE(routed().empty());
  EXPECT_TRUE(processes->requests().empty());
}

TEST_F(RouteSyncTest, SwitchOffUndoesEverythingAndFiresTheStopOnce) {
  publish_client();
  sync({v4("203.0.113.9")});
  processes->clear();
  auto signal = async::make_stop_signal(runtime.executor());
  (*state->tunnel_stop.try_lock())->emplace(std::move(signal.sender));
  (*state->game_ports.try_lock())->insert(3074);
  state->bypass_active = true;

  runtime.run(disable_optimization(state));
  EXPECT_TRUE(signal.receiver.stopped());
  EXPECT_FALSE(state->optimization_active || state->bypass_active);
  EXPECT_FALSE(**state->client_slot->try_lock());
  EXPECT_FALSE(**state->tunnel_stop.try_lock());
  EXPECT_TRUE(routed().empty());
  EXPECT_TRUE((*state->game_ports.try_lock())->empty());
  Lines expected{delete_line("203.0.113.9")};
  if (platform::packet_monitor_available()) {
    expected.push_back({"pktmon", "filter", "remove"});
  }
  EXPECT_EQ(processes->command_lines(), expected);
  EXPECT_EQ(log.count_exact(kDaemonTarget, "Disabling VOD network-level optimization"), 1u);

  processes->clear();
  runtime.run(disable_optimization(state));
  EXPECT_EQ(processes->command_lines().size(), expected.size() - 1);  // no route left, only the filter removal
  EXPECT_EQ(log.count_exact(kDaemonTarget, "Disabling VOD network-level optimization"), 2u);
}

}  // namespace
}  // namespace qv::daemon
