/*
 * Checks that a freshly created DaemonState takes is_root from the injected elevation test and
 * otherwise starts with nothing active, nothing stored and its locks free.
 */
#include "daemon/daemon_state.hpp"

#include <gtest/gtest.h>

#include "testing/runtime.hpp"

namespace qv::daemon {
namespace {

TEST(DaemonState, StartsEmptyWithTheElevationTestsAnswer) {
  tools::Runtime runtime(1);
  async::BlockingPool pool(1);
  // Both answers are tried, so an is_root that ignored the elevation test would fail one of the
  // rounds.
  for (const bool elevated : {false, true}) {
    auto state = DaemonState::create(runtime.executor(), pool, {.elevation_test = [=] { return elevated; }});
    EXPECT_EQ(state->is_root, elevated);
    EXPECT_EQ(state->generation.load(), 0u);
    EXPECT_FALSE(state->dns_active || state->optimization_active || state->bypass_active);
    // The first star opens try_lock's result and the second the guard; this works outside a
    // coroutine because nothing else holds the locks yet.
    EXPECT_FALSE(**state->client_slot->try_lock());
    EXPECT_FALSE(**state->smartdns_task.try_lock());
    EXPECT_FALSE(**state->tunnel_stop.try_lock());
    EXPECT_TRUE((*state->routed_ips.try_lock())->empty());
    EXPECT_TRUE((*state->game_ports.try_lock())->empty());
    EXPECT_TRUE((*state->dns_snapshot.try_lock())->empty());
    EXPECT_FALSE(state->last_destination->destination.with([](auto& seen) { return seen; }));
    EXPECT_EQ(state->last_destination->direct_rtt_us.load(), 0u);
    EXPECT_EQ(state->smartdns_addr, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 53));
    EXPECT_TRUE(state->tunnel.read_env && state->tunnel.clock);
  }
}

}  // namespace
}  // namespace qv::daemon
