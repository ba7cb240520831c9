#include "platform/posix/proc_net_route.hpp"

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "common/decimal.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "platform/default_route.hpp"

namespace qv::platform::posix {

std::optional<std::string> default_route_device(std::string_view proc_net_route, std::string_view excluded) {
  constexpr unsigned kRouteUp = 0x1;
  std::vector<std::string_view> devices;
  std::vector<DefaultRouteMetrics> metrics;
  bool header = true;
  for (const std::string_view line : split(proc_net_route, '\n')) {
    if (std::exchange(header, false)) {
      continue;  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    }
    const std::vector<std::string_view> fields = split_unicode_space(line);
    if (fields.size() < 8 || fields[0] == excluded || fields[1] != "00000000" || fields[7] != "00000000") {
      continue;
    }
    unsigned flags = 0;
    const auto [end, error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), flags, 16);
    const auto metric = parse_decimal(fields[6], std::numeric_limits<std::uint32_t>::max());
    if (error != std::errc() || (flags & kRouteUp) == 0 || !metric) {
      continue;
    }
    devices.push_back(fields[0]);
    metrics.push_back({static_cast<std::uint32_t>(*metric), 0});
  }
  const auto best = preferred_default_route(metrics);
  if (!best) {
    return std::nullopt;
  }
  return std::string(devices[*best]);
}

}  // namespace qv::platform::posix
