/*
 * Picks the default route's device from the text of the kernel's route table. One pass over the
 * lines drops the heading, the excluded device and unusable rows, and keeps the lowest metric seen
 * so far.
 */
#include "platform/posix/proc_net_route.hpp"

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "common/decimal.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace qv::platform::posix {

std::optional<std::string> default_route_device(std::string_view proc_net_route, std::string_view excluded) {
  constexpr unsigned kRouteUp = 0x1;
  std::optional<std::string> best;
  std::uint64_t best_metric = std::numeric_limits<std::uint64_t>::max();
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
    // Flags are hexadecimal while the metric is decimal: 0003 has the up bit set, 0002 does not.
    const auto [end, error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), flags, 16);
    const auto metric = parse_decimal(fields[6], std::numeric_limits<std::uint64_t>::max());
    // On equal metrics the earlier line stays: 600, 100, 100 selects the second row.
    if (error != std::errc() || (flags & kRouteUp) == 0 || !metric || *metric >= best_metric) {
      continue;
    }
    best_metric = *metric;
    best = std::string(fields[0]);
  }
  return best;
}

}  // namespace qv::platform::posix
