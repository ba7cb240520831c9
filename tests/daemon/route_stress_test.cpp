// Route synchronisation, the relay watchdog and the switch-off at once: whatever order they run in, once
// the optimisation is off no host route is left and no bypass flag stays set.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "daemon/optimization_switch.hpp"
#include "daemon/relay_watchdog.hpp"
#include "daemon/route_sync.hpp"
#include "daemon_test_support.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using test::v4;

const char* const kServers[] = {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "198.51.100.5"};

// The host routes that the fake route commands leave in place.
class RouteTable {
 public:
  test::FakeProcessRunner::Result apply(const platform::ProcessRequest& request) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the other paths interleave
    const auto words = test::line(request);
    std::lock_guard lock(mutex_);
    for (const char* server : kServers) {
      if (words == test::add_line(server)) {
        routes_.insert(server);
      } else if (words == test::delete_line(server)) {
        routes_.erase(server);
      }
    }
    return test::FakeProcessRunner::output("");
  }
  std::set<std::string> routes() const {
    std::lock_guard lock(mutex_);
    return routes_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> routes_;
};

TEST(RouteStress, NothingIsLeftAfterTheSwitchOff) {
  test::DaemonFixture fixture({.watchdog = {.tick = 1ms}});
  RouteTable table;
  fixture.processes->set_script([&](const platform::ProcessRequest& request) { return table.apply(request); });
  auto client = fixture.publish_client();
  std::mt19937 random(20261226);
  auto& state = *fixture.state;
  for (int round = 0; round < 30; ++round) {
    state.optimization_active = true;
    const std::uint64_t generation = ++state.generation;
    const async::Task watchdog =
        async::spawn(fixture.runtime.executor(), relay_watchdog_loop(fixture.state, generation));
    std::vector<async::Task> syncs;
    for (int i = 0; i < 6; ++i) {
      std::vector<asio::ip::address_v4> requested;
      for (const char* server : kServers) {
        if (random() % 2) {
          requested.push_back(v4(server));
        }
      }
      syncs.push_back(async::spawn(fixture.runtime.executor(), sync_routes(fixture.state, requested)));
      // Relays go silent and come back, so the watchdog switches the bypass both ways meanwhile.
      if (random() % 2) {
        fixture.clock->advance(4s);
      } else {
        client->note_rx();
        fixture.clock->advance(3s);
        client->note_rx();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    fixture.runtime.run(disable_optimization(fixture.state));
    for (const auto& sync : syncs) {
      fixture.runtime.run(sync.join());
    }
    ASSERT_TRUE(tools::wait_until([&] { return watchdog.finished(); }));
    EXPECT_TRUE(table.routes().empty()) << "round " << round << ": " << *table.routes().begin();
    EXPECT_TRUE(fixture.routed().empty()) << "round " << round;
    EXPECT_FALSE(state.bypass_active) << "round " << round;
    client = fixture.publish_client();  // the switch-off emptied the slot
  }
}

}  // namespace
}  // namespace qv::daemon
