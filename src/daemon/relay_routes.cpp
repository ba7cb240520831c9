/*
 * Derives a tunnel's starting parameters: relay pair and key from the environment, session id from
 * the clock. An empty result means the environment did not settle the matter.
 */
#include "daemon/relay_routes.hpp"

#include "client/relay_endpoint.hpp"
#include "client/relay_record.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace qv::daemon {

// When RELAY_SERVER_B is set but either endpoint fails to parse, the pair is not refused; A is
// tried again as a comma list or alone. A bad B beside a good single A therefore yields A with
// `builtin_b`.
std::optional<RelayRoutes> relay_routes_from_environment(const EnvironmentReader& read_env,
                                                         const asio::ip::udp::endpoint& builtin_b) {
  auto a = read_env("RELAY_SERVER_A");
  if (!a) {
    a = read_env("RELAY_SERVER");
  }
  if (!a) {
    return std::nullopt;
  }
  const auto b = read_env("RELAY_SERVER_B");
  if (b) {
    const auto route_a = client::parse_ip_endpoint(*a);
    const auto route_b = client::parse_ip_endpoint(*b);
    if (route_a && route_b) {
      return RelayRoutes{*route_a, *route_b};
    }
  }
  if (a->find(',') != std::string::npos) {
    const auto items = split(*a, ',');
    const auto first = client::parse_ip_endpoint(trim_unicode_space(items[0]));
    const auto second = client::parse_ip_endpoint(trim_unicode_space(items[1]));
    if (first && second) {
      return RelayRoutes{*first, *second};
    }
    // A list with a bad item among its first two ends the search; the good one is not paired with
    // `builtin_b`.
    return std::nullopt;
  }
  if (const auto alone = client::parse_ip_endpoint(*a)) {
    return RelayRoutes{*alone, builtin_b};
  }
  return std::nullopt;
}

std::optional<proto::Key> relay_key_from_environment(const EnvironmentReader& read_env) {
  const auto text = read_env("RELAY_PUBLIC_KEY");
  if (!text) {
    return std::nullopt;
  }
  return client::decode_key_pairs(*text, client::KeyPairs::Lenient);
}

std::uint32_t tunnel_session_id(std::uint64_t unix_now_us) {
  if (unix_now_us == 0) {
    return 1001;
  }
  const auto seconds = static_cast<std::uint32_t>(unix_now_us / 1'000'000);
  // The remainder is below 1'000'000, so the product stays under 10^9 and fits 32 bits. For
  // 3'000'005 us, seconds are 3, nanoseconds 5000, and the id is 3 ^ 5000 = 5003.
  const auto nanoseconds = static_cast<std::uint32_t>(unix_now_us % 1'000'000 * 1000);
  return seconds ^ nanoseconds;
}

}  // namespace qv::daemon
