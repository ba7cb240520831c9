// /proc/net/route text of any shape: a usable gateway with a device name, or nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ipv4_text.hpp"
#include "desktop/probe_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto route = qv::desktop::parse_proc_net_route(text)) {
    const auto address = qv::parse_ipv4_strict(route->gateway);
    if (!address || address->is_unspecified() || route->interface.empty())
      std::abort();
  }
  return 0;
}
