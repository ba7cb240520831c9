#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

#include "platform/outside_interface.hpp"
#include "platform/posix/proc_net_route.hpp"
#include "platform/program_time_limits.hpp"

namespace qv::platform {
namespace {

std::optional<asio::ip::address_v4> first_ipv4_of(const std::string& device) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    return std::nullopt;
  }
  std::optional<asio::ip::address_v4> found;
  for (const ifaddrs* entry = all; entry != nullptr && !found; entry = entry->ifa_next) {
    // An entry can have no address at all, so the pointer is tested before the family is read.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && device == entry->ifa_name) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // The address is stored in network byte order, while this constructor takes a host-order
      // number.
      found = asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
    }
  }
  ::freeifaddrs(all);
  return found;
}

}  // namespace

std::optional<OutsideInterface> outside_default_interface(std::string_view adapter_name) {
  std::ifstream file("/proc/net/route");
  std::stringstream table;
  table << file.rdbuf();
  const auto device = posix::default_route_device(table.str(), adapter_name);
  if (!device) {
    return std::nullopt;
  }
  const auto address = first_ipv4_of(*device);
  if (!address) {
    return std::nullopt;
  }
  return OutsideInterface{*device, *address};
}

ProcessRequest direct_ping_command(const asio::ip::address_v4& target, const OutsideInterface& via) {
  return {"ping",
          {"-n", "-c", "1", "-W", "1", "-I", via.name, target.to_string()},
          {.capture_stdout = true, .timeout = kPingLimit}};
}

}  // namespace qv::platform
