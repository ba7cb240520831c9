#pragma once
// The direct-route probe: every 3 s, the round trip to the game server the player last sent to, measured
// outside the tunnel with the system's ping and kept in LastDestination for STATUS.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/daemon_state.hpp"
#include "platform/outside_interface.hpp"
#include "platform/process_runner.hpp"

namespace qv::daemon {

struct DirectProbe {
  std::shared_ptr<LastDestination> last_destination;
  async::BlockingPool* blocking = nullptr;
  std::shared_ptr<const platform::ProcessRunner> processes;
  std::shared_ptr<const Clock> clock;
  DirectProbeTiming timing;
  // Where the ping leaves; the default route's interface other than the tunnel adapter.
  std::function<std::optional<platform::OutsideInterface>()> find_outside;
};

// The probe of a tunnel: its settings from the state, pinging through the state's runner.
DirectProbe direct_probe_for(const DaemonState& state);

// Never ends by itself; the tunnel task aborts it.
asio::awaitable<void> direct_probe_loop(DirectProbe probe);

// Runs one ping to `target` through `via` and returns its standard output, or why it could not run.
// Blocks: run it on the blocking pool.
Result<std::string, platform::LaunchError> ping_once_blocking(const platform::ProcessRunner& processes,
                                                              const asio::ip::address_v4& target,
                                                              const platform::OutsideInterface& via);

}  // namespace qv::daemon
