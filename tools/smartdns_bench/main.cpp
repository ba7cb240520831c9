// qv-smartdns_bench: the SmartDNS server on its own, for benchmarks against other forwarders. It runs on
// an io_context with the given number of threads and as many receive loops, as the daemon does.
//   qv-smartdns_bench --port <port> --upstream <ipv4:port> [--threads <n>]

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/async/task.hpp"
#include "common/log.hpp"
#include "platform/os_error.hpp"
#include "smartdns/server.hpp"

namespace {

constexpr const char* kUsage = "usage: qv-smartdns_bench --port <port> --upstream <ipv4:port> [--threads <n>]\n";

// Accepts a number only if it fills the whole text: "53x" stops at the x and fails, as do empty
// text, a minus sign and a value too large for unsigned. The output may already be written on
// failure, as 53 is here, so use it only after true.
bool read_number(std::string_view text, unsigned& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool read_endpoint(std::string_view text, asio::ip::udp::endpoint& out) {
  const auto colon = text.rfind(':');
  unsigned port = 0;
  // The range check must precede the narrowing cast below, which would turn 65536 into port 0.
  if (colon == std::string_view::npos || !read_number(text.substr(colon + 1), port) || port > 65535)
    return false;
  asio::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
  if (error)
    return false;
  out = asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  unsigned threads = 1;
  asio::ip::udp::endpoint upstream;
  bool have_upstream = false;
  // Arguments are taken as flag and value pairs, and the bound keeps argv[i + 1] within the
  // arguments. A repeated flag overwrites its earlier value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const bool ok = flag == "--port"       ? read_number(argv[i + 1], port)
                    : flag == "--threads"  ? read_number(argv[i + 1], threads)
                    : flag == "--upstream" ? (have_upstream = read_endpoint(argv[i + 1], upstream))
                                           : false;
    if (!ok) {
      fmt::print(stderr, kUsage);
      return 2;
    }
  }
  if (port == 0 || port > 65535 || !have_upstream || threads == 0) {
    fmt::print(stderr, kUsage);
    return 2;
  }

  qv::log::init_from_env();
  asio::io_context context(static_cast<int>(threads));
  const asio::ip::udp::endpoint listen(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
  qv::smartdns::SmartDnsServer server(listen, {}, qv::smartdns::Endpoints{upstream});
  // Binding comes before the server is started, so a port that is taken ends the program with exit
  // code 1.
  auto sockets = qv::smartdns::bind_smartdns_socket(context.get_executor(), listen, threads);
  if (!sockets.has_value()) {
    fmt::print(stderr, "Error: {}\n", qv::os_error_text(sockets.error()));
    return 1;
  }
  const auto serving = qv::async::spawn(context.get_executor(),
                                        qv::smartdns::run_smartdns_server(std::move(server), std::move(*sockets)));

  asio::signal_set signals(context, SIGINT, SIGTERM);
  // Stopping the context makes run() return on every thread, which lets main reach the joins.
  // Until a signal comes, the pending wait also counts as work and keeps run() from returning.
  signals.async_wait([&context](asio::error_code, int) { context.stop(); });
  std::vector<std::thread> workers;
  // Counting starts at 1 because the main thread runs the context too: 4 threads means 3 workers.
  for (unsigned i = 1; i < threads; ++i)
    workers.emplace_back([&context] { context.run(); });
  context.run();
  // The workers hold a reference to the context, so they must end before it is destroyed.
  // Destroying a thread that is still joinable would also terminate the program.
  for (auto& worker : workers)
    worker.join();
  return 0;
}
