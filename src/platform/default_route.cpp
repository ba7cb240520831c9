#include "platform/default_route.hpp"

namespace qv::platform {

std::optional<std::size_t> preferred_default_route(std::span<const DefaultRouteMetrics> routes) {
  std::optional<std::size_t> best;
  std::uint64_t best_sum = 0;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // Both metrics may be as large as 32 bits hold; their sum may not.
    const std::uint64_t sum = std::uint64_t{routes[i].route_metric} + routes[i].interface_metric;
    if (!best || sum < best_sum) {
      best = i;
      best_sum = sum;
    }
  }
  return best;
}

}  // namespace qv::platform
