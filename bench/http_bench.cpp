// Requests per second of the interface's GET /api/status (fake daemon answering at once, detection off)
// against a minimal static-response server (read the head, write a fixed 200, close) on the same runtime
// and workers, driven by the same 64 clients with one connection per request. The two servers take turns
// in rounds so a busy machine slows both alike. Prints requests/s, p50 and p99 of each and the ratio
// against the goal (status >= 0.8 x the baseline). Everything stays on 127.0.0.1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/async/task.hpp"
#include "common/log.hpp"
#include "desktop/interface_server.hpp"
#include "fake_daemon/fake_daemon.hpp"
#include "platform/tcp_listener.hpp"
#include "testing/runtime.hpp"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;
constexpr int kRounds = 4;
constexpr auto kRoundLength = std::chrono::milliseconds(1000);
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The baseline: one read of the head up to its end, a fixed answer, close.
asio::awaitable<void> static_connection(tcp::socket stream) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), kNoThrow);
    if (error)
      co_return;
    head.append(buffer, count);
  }
  static const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  co_await asio::async_write(stream, asio::buffer(answer), kNoThrow);
}

asio::awaitable<void> static_server(tcp::acceptor listener) {
  for (;;) {
    auto [error, stream] = co_await listener.async_accept(kNoThrow);
    if (!error)
      qv::async::spawn(listener.get_executor(), static_connection(std::move(stream)));
  }
}

struct Round {
  std::uint64_t requests = 0;
  std::vector<double> latencies_us;
};

// 64 clients, each sending one request per connection and reading the answer to its end.
Round drive(std::uint16_t port, const std::string& request) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context io;
      std::string answer;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto started = Clock::now();
        tcp::socket socket(io);
        std::error_code error;
        socket.connect({asio::ip::address_v4::loopback(), port}, error);
        if (error)
          continue;
        asio::write(socket, asio::buffer(request), error);
        answer.clear();
        asio::read(socket, asio::dynamic_buffer(answer), error);
        if (answer.starts_with("HTTP/1.1 200 OK"))
          latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
      }
    });
  }
  std::this_thread::sleep_for(kRoundLength);
  stop = true;
  for (auto& client : clients)
    client.join();
  Round round;
  for (auto& list : latencies) {
    round.requests += list.size();
    round.latencies_us.insert(round.latencies_us.end(), list.begin(), list.end());
  }
  return round;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

}  // namespace

int main() {
  qv::log::configure(qv::log::Filter::disabled(), false);
  qv::tools::Runtime runtime(4);
  const auto folder = std::filesystem::temp_directory_path() / ("qv-http-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string socket_path = (folder / "daemon.sock").string();
  // The daemon is another process on a PC: its fake gets threads of its own, not the interface's workers.
  qv::tools::Runtime daemon_runtime(2);
  qv::tools::FakeDaemon daemon(daemon_runtime.executor(), socket_path);

  qv::desktop::ApiHandles handles{qv::desktop::LatencyMetrics::create(), std::make_shared<std::atomic<bool>>(false),
                                  qv::desktop::GameScanner::empty(),
                                  std::make_shared<const qv::desktop::IpcClient>(socket_path),
                                  std::make_shared<const std::string>("127.0.0.1")};
  auto is_running = std::make_shared<std::atomic<bool>>(true);
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  auto status_listener = *qv::platform::bind_tcp_listener(runtime.executor(), any_port);
  auto static_listener = *qv::platform::bind_tcp_listener(runtime.executor(), any_port);
  const std::uint16_t status_port = status_listener.local_endpoint().port();
  const std::uint16_t static_port = static_listener.local_endpoint().port();
  auto status_task = qv::async::spawn(runtime.executor(),
                                      qv::desktop::run_http_server(std::move(status_listener), is_running, handles));
  auto static_task = qv::async::spawn(runtime.executor(), static_server(std::move(static_listener)));

  const auto request = [](std::uint16_t port) {
    return fmt::format("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  };
  Round status_total;
  Round static_total;
  for (int round = 0; round < kRounds; ++round) {
    for (auto [port, total] : {std::pair{status_port, &status_total}, std::pair{static_port, &static_total}}) {
      Round result = drive(port, request(port));
      total->requests += result.requests;
      total->latencies_us.insert(total->latencies_us.end(), result.latencies_us.begin(), result.latencies_us.end());
    }
  }
  const double seconds = std::chrono::duration<double>(kRoundLength).count() * kRounds;
  const double status_rate = status_total.requests / seconds;
  const double static_rate = static_total.requests / seconds;
  std::printf("%-28s %12s %10s %10s\n", "server (64 clients)", "requests/s", "p50 us", "p99 us");
  std::printf("%-28s %12.0f %10.0f %10.0f\n", "GET /api/status", status_rate,
              percentile(status_total.latencies_us, 0.5), percentile(status_total.latencies_us, 0.99));
  std::printf("%-28s %12.0f %10.0f %10.0f\n", "static 200 baseline", static_rate,
              percentile(static_total.latencies_us, 0.5), percentile(static_total.latencies_us, 0.99));
  const double ratio = static_rate > 0 ? status_rate / static_rate : 0;
  std::printf("status / baseline requests/s: %.2f (goal >= 0.80: %s)\n", ratio, ratio >= 0.8 ? "met" : "NOT met");

  status_task.abort();
  static_task.abort();
  runtime.run(status_task.join());
  runtime.run(static_task.join());
  std::filesystem::remove_all(folder);
  return 0;
}
