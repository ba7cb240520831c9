#include "daemon/relay_watchdog.hpp"

#include <vector>

#include <asio/this_coro.hpp>

#include "common/async/periodic_timer.hpp"
#include "common/log.hpp"

namespace qv::daemon {
namespace {

bool still_ours(const DaemonState& state, std::uint64_t generation) {
  return state.optimization_active.load() && state.generation.load() == generation;
}

// Whole seconds since the relays last sent anything; none while no client is published.
asio::awaitable<std::optional<std::chrono::seconds>> relay_silence(DaemonState& state) {
  const auto slot = co_await state.client_slot->lock();
  if (!*slot) {
    co_return std::nullopt;
  }
  co_return std::chrono::duration_cast<std::chrono::seconds>((**slot)->since_last_rx());
}

}  // namespace

asio::awaitable<void> relay_watchdog_loop(std::shared_ptr<DaemonState> state, std::uint64_t generation) {
  const WatchdogTiming timing = state->tunnel.watchdog;
  const Clock& clock = *state->tunnel.clock;
  async::PeriodicTimer timer(state->executor, timing.tick, async::MissedTicks::Delay);
  bool bypass = false;
  std::optional<MonoTime> fresh_since;
  // Whether this tick's figures call for the other state, from the relays' silence as it stands.
  const auto flips = [&](std::chrono::seconds silence) {
    if (!bypass) {
      return silence >= timing.bypass_after;
    }
    if (silence != std::chrono::seconds::zero()) {
      fresh_since.reset();
      return false;
    }
    const MonoTime now = clock.steady_now();
    if (!fresh_since) {
      fresh_since = now;
    }
    return now - *fresh_since >= timing.restore_after;
  };
  for (;;) {
    co_await timer.tick();
    if (!still_ours(*state, generation)) {
      co_return;
    }
    const auto silence = co_await relay_silence(*state);
    const bool flip = silence && flips(*silence);
    if (timing.after_tick) {
      timing.after_tick();
    }
    if (!flip) {
      continue;
    }
    bypass = !bypass;
    fresh_since.reset();

    // The routes change under routed_ips, and only while this tunnel is still the one switched on: a
    // switch-off or a prune that ran in between would otherwise leave a route nothing removes, or a
    // bypass flag nothing clears.
    auto routed = co_await state->routed_ips.lock();
    if (!still_ours(*state, generation)) {
      co_return;
    }
    if (state->bypass_active.exchange(bypass) == bypass) {
      continue;
    }
    const std::vector<asio::ip::address_v4> addresses(routed->begin(), routed->end());
    if (bypass) {
      QV_WARN(kDaemonTarget, "No relay answers: game traffic goes directly to the game server until they are back");
    } else {
      QV_INFO(kDaemonTarget, "Relays are back: game traffic goes through the tunnel again");
    }
    auto& routes = *state->host_routes;
    auto change_routes = [&] {
      for (const auto& address : addresses) {
        if (bypass) {
          routes.remove_host_route(address, kAdapterName);
        } else {
          (void)routes.add_host_route(address, adapter_address(), kAdapterName);
        }
      }
    };
    co_await state->blocking.run_blocking(change_routes);
  }
}

}  // namespace qv::daemon
