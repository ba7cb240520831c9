// qv-fake_dns: a fake upstream DNS server on 127.0.0.1 (UDP and TCP) for benchmarks. Every query is
// answered with one A record (a documentation address) after the given delay. On SIGINT or SIGTERM it
// prints how many queries it received ("queries: N") and ends.
//   qv-fake_dns --port <port> [--delay-ms <ms>] [--ttl <seconds>]

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "fake_dns/fake_dns_server.hpp"

namespace {

constexpr const char* kUsage = "usage: qv-fake_dns --port <port> [--delay-ms <ms>] [--ttl <seconds>]\n";

bool read_number(std::string_view text, unsigned& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  unsigned delay_ms = 0;
  unsigned ttl = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    unsigned* target = flag == "--port" ? &port : flag == "--delay-ms" ? &delay_ms : flag == "--ttl" ? &ttl : nullptr;
    if (target == nullptr || !read_number(argv[i + 1], *target)) {
      fmt::print(stderr, kUsage);
      return 2;
    }
  }
  if (port == 0 || port > 65535 || argc % 2 == 0) {
    fmt::print(stderr, kUsage);
    return 2;
  }

  asio::io_context context(1);
  qv::tools::FakeDnsServer server(context.get_executor(), asio::ip::make_address("127.0.0.1"),
                                  static_cast<std::uint16_t>(port));
  qv::tools::FakeDnsBehaviour behaviour;
  behaviour.delay = std::chrono::milliseconds(delay_ms);
  behaviour.answers = {qv::tools::FakeRecord::a("198.51.100.7", ttl)};
  server.set_behaviour(behaviour);

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&context](asio::error_code, int) { context.stop(); });
  fmt::print("fake upstream on 127.0.0.1:{} (delay {} ms, TTL {} s)\n", port, delay_ms, ttl);
  std::fflush(stdout);
  context.run();
  fmt::print("queries: {}\n", server.queries_received());
  std::fflush(stdout);
  return 0;
}
