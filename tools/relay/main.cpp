// qv-relay: runs one test relay pair on two loopback ports until its lifetime ends or it is interrupted.
//   qv-relay PORT_A PORT_B [LIFETIME_SECONDS]     (0 for a port picks a free one; lifetime default 600 s)
// Prints the two relay endpoints and the pair's public key, one per line.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "relay/test_relay.hpp"

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text, T max) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

int usage() {
  fmt::print(stderr, "usage: qv-relay PORT_A PORT_B [LIFETIME_SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    return usage();
  }
  const auto port_a = parse_number<std::uint16_t>(argv[1], 65535);
  const auto port_b = parse_number<std::uint16_t>(argv[2], 65535);
  const auto lifetime = argc == 4 ? parse_number<std::uint32_t>(argv[3], 86400) : std::optional<std::uint32_t>(600);
  if (!port_a || !port_b || !lifetime || *lifetime == 0) {
    return usage();
  }
  try {
    qv::tools::TestRelayPair pair(qv::tools::TestRelayPair::Options{
        .port_a = *port_a, .port_b = *port_b, .lifetime = std::chrono::seconds(*lifetime)});
    fmt::print("relay A {}:{}\nrelay B {}:{}\nkey {}\n", pair.a().endpoint().address().to_string(),
               pair.a().endpoint().port(), pair.b().endpoint().address().to_string(), pair.b().endpoint().port(),
               pair.public_key_hex());
    std::fflush(stdout);

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code, int) { io.stop(); });
    asio::steady_timer end(io, std::chrono::seconds(*lifetime));
    end.async_wait([&](std::error_code) { io.stop(); });
    io.run();
  } catch (const std::exception& error) {
    fmt::print(stderr, "qv-relay: {}\n", error.what());
    return 1;
  }
  return 0;
}
