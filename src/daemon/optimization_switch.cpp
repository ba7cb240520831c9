#include "daemon/optimization_switch.hpp"

#include "client/pktmon_sampler.hpp"
#include "common/log.hpp"

namespace qv::daemon {
namespace {

void log_switching_off() { QV_INFO(kDaemonTarget, "Disabling VOD network-level optimization"); }

void clear_flags(DaemonState& state) {
  state.optimization_active.store(false);
  state.bypass_active.store(false);
}

// The switch-off's steps under tunnel_stop: the stop sender fired and forgotten, then, under routed_ips and
// game_ports, every recorded host route deleted, the capture filters removed and both sets emptied.
asio::awaitable<void> undo_under_tunnel_stop(DaemonState& state, std::optional<async::StopSender>& stop) {
  if (stop) {
    stop->fire();
    stop.reset();
  }
  auto routed = co_await state.routed_ips.lock();
  // Once routed_ips is held no watchdog can set the flag again for a tunnel that is gone.
  state.bypass_active.store(false);
  auto ports = co_await state.game_ports.lock();
  auto& routes = *state.host_routes;
  auto& addresses = *routed;
  const platform::ProcessRunner& processes = *state.processes;
  auto undo = [&] {
    for (const auto& address : addresses) {
      routes.remove_host_route(address, kAdapterName);
    }
    if (state.sampler.available) {
      (void)processes.run(client::capture_filter_removal_command());
    }
  };
  co_await state.blocking.run_blocking(undo);
  addresses.clear();
  ports->clear();
}

}  // namespace

asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state) {
  log_switching_off();
  clear_flags(*state);
  {
    std::optional<std::shared_ptr<client::MultipathClient>> taken;
    auto slot = co_await state->client_slot->lock();
    taken.swap(*slot);
  }
  auto stop = co_await state->tunnel_stop.lock();
  co_await undo_under_tunnel_stop(*state, *stop);
}

asio::awaitable<void> switch_off_after_early_end(std::shared_ptr<DaemonState> state, async::StopReceiver stop,
                                                 std::uint64_t generation) {
  auto stop_slot = co_await state->tunnel_stop.lock();
  if (stop.stopped() || state->generation.load() != generation) {
    co_return;
  }
  log_switching_off();
  clear_flags(*state);
  co_await undo_under_tunnel_stop(*state, *stop_slot);
}

}  // namespace qv::daemon
