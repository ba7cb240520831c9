#pragma once
// Switching the network-level optimisation off (SET_OPTIMIZATION false, the daemon's shutdown, and a tunnel
// that ends by itself).

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/async/stop_signal.hpp"
#include "daemon/daemon_state.hpp"

namespace qv::daemon {

// Clears the flags, empties client_slot, fires the tunnel's stop signal (without waiting for the tunnel
// to end), deletes every recorded host route, removes the packet monitor's capture filters and empties
// game_ports. Holds tunnel_stop, routed_ips and game_ports, in that order, until the commands are done;
// they run on the blocking pool. Runs the same when nothing is on.
asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state);

// The same switch-off for a tunnel that ended by itself (it could not start, or its adapter went away),
// while it is still the newest one and nobody has stopped it: so the player never sees "on" while nothing
// runs, and no route or bypass of it outlives it. client_slot is the tunnel's own to empty. Decided under
// tunnel_stop, where a switch-off and a newer tunnel meet.
asio::awaitable<void> switch_off_after_early_end(std::shared_ptr<DaemonState> state, async::StopReceiver stop,
                                                 std::uint64_t generation);

}  // namespace qv::daemon
