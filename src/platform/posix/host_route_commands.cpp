#include "platform/host_route_commands.hpp"

#include <string>

#include "platform/program_time_limits.hpp"

namespace qv::platform {
namespace {

constexpr LaunchOptions kRouteOptions{
    .no_console_window = true, .capture_stdout = false, .timeout = kRouteCommandLimit};

std::string host_prefix(const asio::ip::address_v4& address) { return address.to_string() + "/32"; }

}  // namespace

ProcessRequest delete_host_route_command(const asio::ip::address_v4& address, std::string_view adapter_name) {
  return {"ip", {"route", "del", host_prefix(address), "dev", std::string(adapter_name)}, kRouteOptions};
}

std::optional<ProcessRequest> adapter_index_query_command(std::string_view /*adapter_name*/) { return std::nullopt; }

// A TUN device has no link layer, so the route names the device; the gateway (the adapter's own address)
// would only be refused as a next hop.
ProcessRequest add_host_route_command(const asio::ip::address_v4& address, const asio::ip::address_v4& /*gateway*/,
                                      std::string_view adapter_name, std::uint32_t /*if_index*/) {
  return {
      "ip", {"route", "replace", host_prefix(address), "dev", std::string(adapter_name), "metric", "1"}, kRouteOptions};
}

}  // namespace qv::platform
