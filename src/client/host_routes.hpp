#pragma once
// The two commands that add and delete one game server's host route through the tunnel adapter, and the
// cache of the adapter's interface index that adding needs on Windows. One instance serves the whole
// process (the daemon keeps it in its state); the interceptor stores its adapter's index here.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "common/result.hpp"
#include "platform/process_runner.hpp"

namespace qv::client {

class HostRoutes {
 public:
  explicit HostRoutes(std::shared_ptr<const platform::ProcessRunner> processes = platform::system_process_runner());
  HostRoutes(const HostRoutes&) = delete;
  HostRoutes& operator=(const HostRoutes&) = delete;

  // Both run outside programs and wait for them: call them from a blocking-pool thread or the pump's.
  // Deletes an older route for the address through the adapter, then adds one through `gateway`; the
  // failure is a text.
  Result<void, std::string> add_host_route(const asio::ip::address_v4& address, const asio::ip::address_v4& gateway,
                                           std::string_view adapter_name);
  // Always succeeds: a route that is not there, or a command that fails, changes nothing.
  void remove_host_route(const asio::ip::address_v4& address, std::string_view adapter_name) const;

  // 0 while unknown. Any thread.
  std::uint32_t adapter_if_index() const { return adapter_if_index_.load(); }
  void set_adapter_if_index(std::uint32_t index) { adapter_if_index_.store(index); }

 private:
  std::uint32_t look_up_adapter_index(std::string_view adapter_name);

  std::shared_ptr<const platform::ProcessRunner> processes_;
  std::atomic<std::uint32_t> adapter_if_index_{0};
};

}  // namespace qv::client
