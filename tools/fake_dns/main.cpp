// qv-fake_dns: a fake upstream DNS server on 127.0.0.1 for benchmarks. Every query is answered with one A
// record (a documentation address, TTL one hour) after the given delay.
//   qv-fake_dns --port <port> [--delay-ms <ms>]

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "fake_dns/fake_dns_server.hpp"

namespace {

bool read_number(std::string_view text, unsigned& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  unsigned delay_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    unsigned* target = flag == "--port" ? &port : flag == "--delay-ms" ? &delay_ms : nullptr;
    if (target == nullptr || !read_number(argv[i + 1], *target)) {
      fmt::print(stderr, "usage: qv-fake_dns --port <port> [--delay-ms <ms>]\n");
      return 2;
    }
  }
  if (port == 0 || port > 65535) {
    fmt::print(stderr, "usage: qv-fake_dns --port <port> [--delay-ms <ms>]\n");
    return 2;
  }

  asio::io_context context(1);
  qv::tools::FakeDnsServer server(context.get_executor(), asio::ip::make_address("127.0.0.1"),
                                  static_cast<std::uint16_t>(port));
  qv::tools::FakeDnsBehaviour behaviour;
  behaviour.delay = std::chrono::milliseconds(delay_ms);
  behaviour.answers = {qv::tools::FakeRecord::a("198.51.100.7", 3600)};
  server.set_behaviour(behaviour);

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&context](asio::error_code, int) { context.stop(); });
  fmt::print("fake upstream on 127.0.0.1:{} (delay {} ms)\n", port, delay_ms);
  std::fflush(stdout);
  context.run();
  return 0;
}
