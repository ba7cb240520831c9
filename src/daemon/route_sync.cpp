#include "daemon/route_sync.hpp"

#include <algorithm>

#include "client/tunnelable.hpp"
#include "common/log.hpp"

namespace qv::daemon {

void collect_new_host_routes(const std::vector<asio::ip::address_v4>& requested,
                             const std::vector<asio::ip::address>& relay_addresses,
                             std::set<asio::ip::address_v4>& wanted) {
  for (const auto& address : requested) {
    const bool is_relay = std::any_of(relay_addresses.begin(), relay_addresses.end(),
                                      [&](const asio::ip::address& relay) { return relay == address; });
    if (!is_relay && client::is_tunnelable_ipv4(address)) {
      wanted.insert(address);
    }
  }
}

void prune_host_routes(std::set<asio::ip::address_v4>& routed, const std::set<asio::ip::address_v4>& wanted,
                       client::HostRoutes& routes) {
  for (auto it = routed.begin(); it != routed.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    routes.remove_host_route(*it, kAdapterName);
    it = routed.erase(it);
  }
}

asio::awaitable<void> sync_routes(std::shared_ptr<DaemonState> state, std::vector<asio::ip::address_v4> requested) {
  if (!state->optimization_active.load()) {
    co_return;
  }
  // Stays empty while no client is published, and then no address is filtered out as a relay. The
  // slot is released before routed_ips is awaited.
  std::vector<asio::ip::address> relays;
  {
    const auto slot = co_await state->client_slot->lock();
    if (*slot) {
      relays = {(**slot)->route_a().address(), (**slot)->route_b().address()};
    }
  }
  auto routed = co_await state->routed_ips.lock();
  // A switch-off that ran while this request waited has removed every route; adding some now would leave
  // them behind with nothing to remove them.
  if (!state->optimization_active.load()) {
    co_return;
  }
  std::set<asio::ip::address_v4> wanted;
  collect_new_host_routes(requested, relays, wanted);
  // Read under routed_ips, which the watchdog also holds while it flips the flag and changes the
  // routes, so the value stays valid for the whole sync.
  const bool bypassed = state->bypass_active.load();
  auto& routes = *state->host_routes;
  auto& recorded = *routed;
  // Captures locals by reference; they live in this coroutine's frame, which waits below until the
  // job is done.
  auto sync = [&] {
    prune_host_routes(recorded, wanted, routes);
    for (const auto& address : wanted) {
      if (recorded.contains(address)) {
        continue;
      }
      if (!bypassed) {
        const auto added = routes.add_host_route(address, adapter_address(), kAdapterName);
        if (!added) {
          QV_WARN(kDaemonTarget, "Failed to add host route for {}: {}", address.to_string(), added.error());
          continue;
        }
      }
      // While bypassed the address is recorded without a route, because the watchdog restores
      // routes from this record.
      recorded.insert(address);
    }
  };
  co_await state->blocking.run_blocking(sync);
}

}  // namespace qv::daemon
