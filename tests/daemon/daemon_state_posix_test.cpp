#include "daemon/daemon_state.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include "platform/elevation.hpp"
#include "testing/runtime.hpp"

namespace qv::daemon {
namespace {

// A state given no services uses the system's: its elevation as the process has it now, for every
// reply too, and the process environment and clock for the tunnel.
TEST(DaemonState, WithoutOptionsTheSystemsServicesAreUsed) {
  tools::Runtime runtime(1);
  async::BlockingPool pool(1);
  auto state = DaemonState::create(runtime.executor(), pool);
  EXPECT_EQ(state->is_root, platform::process_is_elevated());
  EXPECT_EQ(state->elevation_test(), platform::process_is_elevated());
  ::setenv("QV_DAEMON_STATE_TEST", "read when asked", 1);
  EXPECT_EQ(state->tunnel.read_env("QV_DAEMON_STATE_TEST"), "read when asked");
  ::unsetenv("QV_DAEMON_STATE_TEST");
  EXPECT_EQ(state->tunnel.read_env("QV_DAEMON_STATE_TEST"), std::nullopt);
  const std::uint64_t state_us = state->tunnel.clock->system_now_us();
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(state_us, now_us);
  EXPECT_LT(now_us - state_us, 60'000'000u);
}

}  // namespace
}  // namespace qv::daemon
