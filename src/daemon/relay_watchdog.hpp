#pragma once
// The relay watchdog: when both relays have been silent for 3 s it deletes the game servers' host routes,
// so the game goes straight to its servers (the bypass); once the relays have answered steadily for 2 s it
// routes them through the tunnel adapter again. One watchdog per tunnel, from the moment its adapter is
// open; it ends at the first tick after the optimisation is switched off or a newer tunnel is started.

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "daemon/daemon_state.hpp"

namespace qv::daemon {

asio::awaitable<void> relay_watchdog_loop(std::shared_ptr<DaemonState> state, std::uint64_t generation);

}  // namespace qv::daemon
