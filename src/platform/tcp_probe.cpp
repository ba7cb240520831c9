/*
 * Times one TCP connect on a private io_context, blocking the calling thread until it succeeds,
 * fails or runs out of time.
 */
#include "platform/tcp_probe.hpp"

#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/socket_source.hpp"

namespace qv::platform {

std::optional<std::chrono::steady_clock::duration> time_tcp_connect(std::string_view target,
                                                                    const std::optional<ProbeSource>& source,
                                                                    std::chrono::milliseconds limit) {
  // The last colon splits host from port, so "[::1]:443" gives "[::1]" and "443"; the brackets are
  // then dropped, leaving "::1".
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string host(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port(target.substr(colon + 1));
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code error;
  // numeric_service accepts only a port number, so "host:http" yields nothing.
  const auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, error);
  if (error || results.empty()) {
    return std::nullopt;
  }
  const auto endpoint = results.begin()->endpoint();
  asio::ip::tcp::socket socket(io);
  socket.open(endpoint.protocol(), error);
  // The binding has to precede the connect, which picks the route.
  if (error || (source && !bind_to_source(socket, *source))) {
    return std::nullopt;
  }
  // The clock starts after the name lookup, so only the connect is measured.
  const auto started = std::chrono::steady_clock::now();
  bool connected = false;
  socket.async_connect(endpoint, [&](const std::error_code& result) { connected = !result; });
  // Returns as soon as the connect handler has run, or at the limit with `connected` still false.
  io.run_for(limit);
  if (!connected) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now() - started;
}

}  // namespace qv::platform
