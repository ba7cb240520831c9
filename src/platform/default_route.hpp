#pragma once
// Which of the PC's IPv4 default routes the system sends by. Windows adds the route's own metric to its
// interface's metric and takes the lowest sum; the route metrics alone are usually all 0, so they cannot
// tell Ethernet from Wi-Fi, a VPN or a virtual switch. Linux keeps the whole metric on the route (its
// interface metric is 0).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv::platform {

struct DefaultRouteMetrics {
  std::uint32_t route_metric = 0;
  std::uint32_t interface_metric = 0;
};

// The index of the route with the lowest route metric plus interface metric; the first of equal ones.
// None for no routes.
std::optional<std::size_t> preferred_default_route(std::span<const DefaultRouteMetrics> routes);

}  // namespace qv::platform
