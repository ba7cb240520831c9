#include "platform/host_route_commands.hpp"

#include <fmt/format.h>

#include "common/powershell_output.hpp"
#include "common/powershell_quote.hpp"
#include "platform/program_time_limits.hpp"

namespace qv::platform {
namespace {

constexpr LaunchOptions kRouteOptions{
    .no_console_window = true, .capture_stdout = false, .timeout = kRouteCommandLimit};

}  // namespace

ProcessRequest delete_host_route_command(const asio::ip::address_v4& address, std::string_view /*adapter_name*/) {
  return {"route", {"delete", address.to_string()}, kRouteOptions};
}

std::optional<ProcessRequest> adapter_index_query_command(std::string_view adapter_name) {
  return ProcessRequest{
      "powershell",
      {"-NoProfile", "-Command",
       with_utf8_output(fmt::format("(Get-NetAdapter -Name '{}' -ErrorAction SilentlyContinue).ifIndex",
                                    escape_single_quoted(adapter_name)))},
      {.no_console_window = true, .capture_stdout = true, .timeout = kAdapterIndexQueryLimit}};
}

ProcessRequest add_host_route_command(const asio::ip::address_v4& address, const asio::ip::address_v4& gateway,
                                      std::string_view /*adapter_name*/, std::uint32_t if_index) {
  ProcessRequest request{"route",
                         {"add", address.to_string(), "mask", "255.255.255.255", gateway.to_string(), "metric", "1"},
                         kRouteOptions};
  if (if_index != 0) {
    request.args.push_back("IF");
    request.args.push_back(std::to_string(if_index));
  }
  return request;
}

}  // namespace qv::platform
