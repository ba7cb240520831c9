#pragma once
// Switching the network-level optimisation off (SET_OPTIMIZATION false and the daemon's shutdown).

#include <memory>

#include <asio/awaitable.hpp>

#include "daemon/daemon_state.hpp"

namespace qv::daemon {

// Clears the flags, empties client_slot, fires the tunnel's stop signal (without waiting for the tunnel
// to end), deletes every recorded host route, removes the packet monitor's capture filters and empties
// game_ports. Holds tunnel_stop, routed_ips and game_ports, in that order, until the commands are done;
// they run on the blocking pool. Runs the same when nothing is on.
asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state);

}  // namespace qv::daemon
