/*
 * Implements the interception entry points on the daemon's in-memory state alone: flags, client
 * slot, stop signal, game ports and tunnel generation.
 */
#include "daemon/provisional_intercept.hpp"

namespace qv::daemon {

std::uint64_t launch_tunnel(const std::shared_ptr<DaemonState>& state, async::StopReceiver) {
  // fetch_add returns the old value, so the 1 is added again: from 4, the counter becomes 5 and 5
  // is returned.
  return state->generation.fetch_add(1) + 1;
}

asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state) {
  state->optimization_active = false;
  state->bypass_active = false;
  {
    // The inner scope releases the client slot before tunnel_stop is awaited, so the two locks are
    // not held together.
    auto slot = co_await state->client_slot->lock();
    slot->reset();
  }
  auto stop = co_await state->tunnel_stop.lock();
  if (*stop) {
    (*stop)->fire();
    stop->reset();
  }
  auto ports = co_await state->game_ports.lock();
  ports->clear();
}

asio::awaitable<void> sync_routes(std::shared_ptr<DaemonState>, std::vector<asio::ip::address_v4>) { co_return; }

asio::awaitable<std::vector<asio::ip::address_v4>> sample_ports(std::shared_ptr<DaemonState>,
                                                                std::vector<std::uint16_t>) {
  co_return std::vector<asio::ip::address_v4>{};
}

}  // namespace qv::daemon
