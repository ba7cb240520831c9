#pragma once
// The life of one tunnel in the daemon, from SET_OPTIMIZATION true to the stop signal that the switch-off
// fires: the two relays, the MultipathClient and its first handshake, the client published in
// client_slot, the interceptor, and the pump, return path, keepalive and direct-route probe that carry
// the traffic; then the teardown in a fixed order.

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/async/stop_signal.hpp"
#include "daemon/daemon_state.hpp"

namespace qv::daemon {

// SET_OPTIMIZATION true, with tunnel_stop held and the new sender stored in it: adds 1 to generation and
// spawns the tunnel task of that generation (its handle is not kept). Returns the generation.
std::uint64_t launch_tunnel(const std::shared_ptr<DaemonState>& state, async::StopReceiver stop);

// The spawned task's body. `generation` is this tunnel's: a tunnel that cannot start (no relay socket,
// no relay key, no adapter) or whose adapter goes away switches the optimisation off again while it is
// still the newest one and its stop has not been fired, so the player never sees "on" while nothing runs.
// The relay watchdog of the generation starts once the adapter is open.
asio::awaitable<void> tunnel_task(std::shared_ptr<DaemonState> state, async::StopReceiver stop,
                                  std::uint64_t generation);

// Every failure is logged and ends the tunnel. A stop that comes while the tunnel is still starting is
// noticed before the client is published, before the adapter is opened and once it is open, and ends it
// then.
asio::awaitable<void> run_tunnel(std::shared_ptr<DaemonState> state, async::StopReceiver stop,
                                 std::uint64_t generation);

}  // namespace qv::daemon
