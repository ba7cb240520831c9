#pragma once
// Keeping the game servers' host routes in line with the list the desktop program sends (SYNC_ROUTES).

#include <memory>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "client/host_routes.hpp"
#include "daemon/daemon_state.hpp"

namespace qv::daemon {

// Puts every requested address into `wanted` that is a public address (a route for any other would only
// black-hole its traffic: the pump drops it) and none of the relays' own addresses (an IPv4 relay address
// matches the same address, an IPv6 one nothing), so the relays are never routed into the tunnel.
void collect_new_host_routes(const std::vector<asio::ip::address_v4>& requested,
                             const std::vector<asio::ip::address>& relay_addresses,
                             std::set<asio::ip::address_v4>& wanted);

// Deletes the route of every routed address that is not wanted and forgets it. Blocks on `route`.
void prune_host_routes(std::set<asio::ip::address_v4>& routed, const std::set<asio::ip::address_v4>& wanted,
                       client::HostRoutes& routes);

// SYNC_ROUTES: while the optimisation is on, prunes routed_ips to the requested addresses and adds a host
// route for each new one (none while the relays are bypassed; the watchdog adds them when they are back).
// An address whose route could not be added is logged and not recorded, so the next sync tries again.
// The route commands run on the blocking pool while routed_ips is held.
asio::awaitable<void> sync_routes(std::shared_ptr<DaemonState> state, std::vector<asio::ip::address_v4> requested);

}  // namespace qv::daemon
