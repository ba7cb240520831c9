#include "client/host_routes.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/decimal.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "platform/host_route_commands.hpp"

namespace qv::client {

HostRoutes::HostRoutes(std::shared_ptr<const platform::ProcessRunner> processes) : processes_(std::move(processes)) {}

Result<void, std::string> HostRoutes::add_host_route(const asio::ip::address_v4& address,
                                                     const asio::ip::address_v4& gateway,
                                                     std::string_view adapter_name) {
  QV_INFO(kInterceptorLogTarget, "Adding host route: {} via {} ({})", address.to_string(), gateway.to_string(),
          adapter_name);
  (void)processes_->run(platform::delete_host_route_command(address, adapter_name));
  std::uint32_t index = adapter_if_index();
  if (index == 0) {
    index = look_up_adapter_index(adapter_name);
  }
  auto finished = processes_->run(platform::add_host_route_command(address, gateway, adapter_name, index));
  if (!finished) {
    return qv::err(finished.error().message());
  }
  if (finished->exit_code != 0) {
    return qv::err(fmt::format("route add exited with status: {}", platform::exit_status_text(finished->exit_code)));
  }
  return {};
}

void HostRoutes::remove_host_route(const asio::ip::address_v4& address, std::string_view adapter_name) const {
  QV_INFO(kInterceptorLogTarget, "Removing host route for {}", address.to_string());
  (void)processes_->run(platform::delete_host_route_command(address, adapter_name));
}

std::uint32_t HostRoutes::look_up_adapter_index(std::string_view adapter_name) {
  const auto query = platform::adapter_index_query_command(adapter_name);
  // No query command means there is nothing to look up, and the index stays unknown.
  if (!query) {
    return 0;
  }
  const auto printed = processes_->run(*query);
  if (!printed || !is_valid_utf8(printed->stdout_bytes)) {
    return 0;
  }
  // The upper limit passed to the parser makes the narrowing casts below lossless.
  const auto index = parse_decimal(trim(printed->stdout_bytes), std::numeric_limits<std::uint32_t>::max());
  if (!index || *index == 0) {
    return 0;
  }
  // Only a usable index is cached; after a failed lookup the cache stays at 0 and the next add
  // tries again.
  set_adapter_if_index(static_cast<std::uint32_t>(*index));
  return static_cast<std::uint32_t>(*index);
}

}  // namespace qv::client
