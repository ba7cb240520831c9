/*
 * Turns endpoint text into UDP endpoints, either from literals alone or with a DNS lookup as the
 * last resort. Both public functions share the same first two steps: split at the last colon, then
 * try the host as a literal. resolve_host_and_port goes on to refuse hosts that look like
 * malformed addresses, and only what remains reaches the resolver. Failures come back as an empty
 * optional or an error text.
 */
#include "client/relay_endpoint.hpp"

#include <limits>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/abortable_executor.hpp"
#include "common/decimal.hpp"
#include "common/ipv4_text.hpp"
#include "common/os_error.hpp"

namespace qv::client {
namespace {

struct HostAndPort {
  // A view into the text that was split, so that text must outlive this struct.
  std::string_view host;
  std::uint16_t port;
  bool bracketed;
};

std::optional<HostAndPort> split_host_and_port(std::string_view text) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:443" splits into "[::1]" and
  // 443. Without brackets, "::1:80" gives the host "::1", which parse_literal does not take as
  // IPv6.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = parse_decimal(text.substr(colon + 1), std::numeric_limits<std::uint16_t>::max());
  if (!port) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() >= 2;
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  }
  return HostAndPort{host, static_cast<std::uint16_t>(*port), bracketed};
}

std::optional<asio::ip::address> parse_literal(const HostAndPort& parts) {
  if (parts.bracketed) {
    std::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(parts.host), ec);
    if (ec) {
      return std::nullopt;
    }
    return asio::ip::address(v6);
  }
  if (const auto v4 = parse_ipv4_strict(parts.host)) {
    return asio::ip::address(*v4);
  }
  return std::nullopt;
}

// A name whose last label is a number is no DNS name but one of inet_aton's numeric forms.
bool looks_numeric(std::string_view host) {
  // Without a dot, rfind returns npos and adding 1 wraps to 0, so the whole host is tested as its
  // own last label.
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.starts_with("0x") || last.starts_with("0X")) {
    return true;
  }
  return !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<asio::ip::udp::endpoint> parse_ip_endpoint(std::string_view text) {
  const auto parts = split_host_and_port(text);
  if (!parts) {
    return std::nullopt;
  }
  const auto address = parse_literal(*parts);
  if (!address) {
    return std::nullopt;
  }
  return asio::ip::udp::endpoint(*address, parts->port);
}

asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::string>> resolve_host_and_port(std::string text) {
  // The views in parts stay valid across the co_await below because text is a by-value parameter
  // and lives in the coroutine frame.
  const auto parts = split_host_and_port(text);
  if (!parts || parts->host.empty()) {
    co_return qv::err(std::string("invalid socket address"));
  }
  if (const auto address = parse_literal(*parts)) {
    co_return std::vector<asio::ip::udp::endpoint>{{*address, parts->port}};
  }
  // Reached only when the literal parse failed, so a bracketed host here is malformed IPv6 and a
  // numeric one is a form the strict parser refused. An unbracketed host with a colon cannot be a
  // DNS name either.
  if (parts->bracketed || looks_numeric(parts->host) || parts->host.find(':') != std::string_view::npos) {
    co_return qv::err(std::string("invalid IP address syntax"));
  }
  asio::ip::udp::resolver resolver(async::base_executor(co_await asio::this_coro::executor));
  // numeric_service keeps the port from being looked up as a service name, and as_tuple delivers a
  // lookup failure as ec instead of an exception.
  auto [ec, results] = co_await resolver.async_resolve(std::string(parts->host), std::to_string(parts->port),
                                                       asio::ip::resolver_base::numeric_service,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return qv::err(os_error_text(ec));
  }
  std::vector<asio::ip::udp::endpoint> endpoints;
  for (const auto& entry : results) {
    endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

}  // namespace qv::client
