#pragma once
// A daemon state over fakes for the handler tests: a recording process runner (PowerShell, netsh, route),
// a switchable elevation test, and the SmartDNS address on a free loopback port.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/log.hpp"
#include "daemon/daemon_main.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/request_handler.hpp"
#include "platform/process_id.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_interceptor.hpp"
#include "testing/runtime.hpp"

namespace qv::daemon::test {

// PowerShell prints what these scripts print in UTF-8 only when told so first.
inline constexpr const char* kUtf8Output = "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";
inline const std::string kConflictScript =
    std::string(kUtf8Output) +
    "Get-Process -Name smartdns -ErrorAction SilentlyContinue | Select-Object -ExpandProperty Id";
inline constexpr const char* kRedirectScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ServerAddresses '127.0.0.1'";
inline constexpr const char* kResetAllScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ResetServerAddresses";

inline std::vector<std::string> powershell(std::string script) {
  return {"powershell", "-NoProfile", "-Command", std::move(script)};
}

// A loopback port that was free a moment ago for UDP and for TCP, where the forwarder listens. It lies
// below the ranges the systems draw ephemeral ports from (Linux 32768-60999, Windows 49152-65535): an
// ephemeral port that was free could be the local port of another program's connection by the time the
// forwarder binds it, which under a parallel test run happened.
inline asio::ip::udp::endpoint free_udp_endpoint() {
  constexpr unsigned kFirst = 20000;
  constexpr unsigned kCount = 12000;
  static std::atomic<unsigned> next{platform::current_process_id() * 7919u};
  asio::io_context context;
  for (;;) {
    const auto port = static_cast<std::uint16_t>(kFirst + next.fetch_add(1) % kCount);
    const asio::ip::udp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    std::error_code udp_error;
    std::error_code tcp_error;
    asio::ip::udp::socket udp(context, endpoint.protocol());
    udp.bind(endpoint, udp_error);
    asio::ip::tcp::acceptor tcp(context, asio::ip::tcp::v4());
    tcp.bind(asio::ip::tcp::endpoint(endpoint.address(), port), tcp_error);
    if (!udp_error && !tcp_error)
      return endpoint;
  }
}

inline bool can_bind(const asio::ip::udp::endpoint& endpoint) {
  asio::io_context context;
  asio::ip::udp::socket socket(context, endpoint.protocol());
  std::error_code error;
  socket.bind(endpoint, error);
  return !error;
}

class HandlerFixture : public ::testing::Test {
 protected:
  ~HandlerFixture() override { pool.join(); }

  std::shared_ptr<DaemonState> make_state(bool elevated, const std::function<void(DaemonStateOptions&)>& adjust = {}) {
    this->elevated = elevated;
    DaemonStateOptions options;
    options.smartdns_addr = dns_address;
    options.processes = processes;
    options.runner = std::make_shared<smartdns::SystemCommandRunner>(std::chrono::seconds(5), processes);
    options.elevation_test = [this] { return this->elevated.load(); };
    options.smartdns.system_servers = smartdns::Endpoints{};
    options.smartdns.upstreams = smartdns::Endpoints{};
    options.smartdns.adapter_dns = true;  // the PowerShell steps run (against the fake) on every system
    // A tunnel started here stays in its start-up: the relay record never comes from the silent resolver.
    options.tunnel.read_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    options.tunnel.builtin_route_a = silent.local_endpoint();
    options.tunnel.builtin_route_b = silent.local_endpoint();
    options.tunnel.discovery = {.resolvers = {silent.local_endpoint()}, .answer_limit = std::chrono::seconds(60)};
    options.tunnel.make_interceptor =
        [](std::string_view,
           const asio::ip::address_v4&) -> Result<std::shared_ptr<client::Interceptor>, client::InterceptorError> {
      return std::shared_ptr<client::Interceptor>(std::make_shared<client::MemoryInterceptor>());
    };
    if (adjust) {
      adjust(options);
    }
    return DaemonState::create(runtime.executor(), pool, std::move(options));
  }

  // The reply line the handler gives to one request line.
  std::string reply_to(const std::shared_ptr<DaemonState>& state, const std::string& line) {
    return runtime.run(answer(state, line));
  }
  nlohmann::json reply_json(const std::shared_ptr<DaemonState>& state, const std::string& line) {
    return nlohmann::json::parse(reply_to(state, line));
  }

  std::size_t logged(std::string_view text) const { return log.count(text); }

  static asio::awaitable<std::string> answer(std::shared_ptr<DaemonState> state, std::string line) {
    auto request = IpcRequest::deserialize(line);
    const IpcResponse response = co_await handle_ipc_request(std::move(state), std::move(request));
    co_return response.serialize();
  }

  tools::LogCapture log{"info"};
  // Each hands the other work, and a thread may still be inside that hand-over when the work it handed
  // over is done: the pool's threads end first (the destructor joins them), then the runtime's, and only
  // then does the pool go. It has the daemon's number of threads.
  async::BlockingPool pool{DaemonConfig{}.blocking_threads};
  tools::Runtime runtime{4};
  std::shared_ptr<qv::testing::FakeProcessRunner> processes = std::make_shared<qv::testing::FakeProcessRunner>();
  std::atomic<bool> elevated{false};
  asio::ip::udp::endpoint dns_address = free_udp_endpoint();
  // Takes whatever a tunnel sends and never answers.
  asio::io_context silent_context;
  asio::ip::udp::socket silent{silent_context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

}  // namespace qv::daemon::test
