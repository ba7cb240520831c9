#include "daemon/optimization_switch.hpp"

#include "client/pktmon_sampler.hpp"
#include "common/log.hpp"

namespace qv::daemon {

asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state) {
  QV_INFO(kDaemonTarget, "Disabling VOD network-level optimization");
  state->optimization_active.store(false);
  state->bypass_active.store(false);
  {
    std::optional<std::shared_ptr<client::MultipathClient>> taken;
    auto slot = co_await state->client_slot->lock();
    taken.swap(*slot);
  }
  auto stop = co_await state->tunnel_stop.lock();
  if (*stop) {
    (*stop)->fire();
    stop->reset();
  }
  auto routed = co_await state->routed_ips.lock();
  // Once routed_ips is held no watchdog can set the flag again for a tunnel that is gone.
  state->bypass_active.store(false);
  auto ports = co_await state->game_ports.lock();
  auto& routes = *state->host_routes;
  auto& addresses = *routed;
  const platform::ProcessRunner& processes = *state->processes;
  auto undo = [&] {
    for (const auto& address : addresses) {
      routes.remove_host_route(address);
    }
    if (state->sampler.available) {
      (void)processes.run(client::capture_filter_removal_command());
    }
  };
  co_await state->blocking.run_blocking(undo);
  addresses.clear();
  ports->clear();
}

}  // namespace qv::daemon
