#include "desktop/netstat_parsers.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "client/tunnelable.hpp"
#include "common/ipv4_text.hpp"
#include "common/text_lines.hpp"

namespace qv::desktop {
namespace {

bool is_proto(std::string_view token, std::string_view upper) {
  return token.size() == upper.size() && std::equal(token.begin(), token.end(), upper.begin(), [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
         });
}

// The IPv4 address before the last ":" of an address token.
std::optional<asio::ip::address_v4> token_address(std::string_view token) {
  const auto colon = token.rfind(':');
  if (colon == std::string_view::npos || token == "*:*") {
    return std::nullopt;
  }
  return parse_ipv4_strict(token.substr(0, colon));
}

std::optional<std::uint16_t> token_port(std::string_view token) {
  const auto colon = token.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto digits = token.substr(colon + 1);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return port;
}

template <class T>
void append_new(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(value);
  }
}

bool is_usable_remote(const asio::ip::address_v4& address) {
  return !address.is_unspecified() && address.to_bytes()[0] != 127;
}

}  // namespace

UdpDestinations parse_netstat_udp(std::string_view text, std::uint32_t pid) {
  const std::string pid_text = std::to_string(pid);
  UdpDestinations found;
  for_each_line(text, [&](std::string_view line) {
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 4 || tokens.back() != pid_text || !is_proto(tokens[0], "UDP")) {
      return;
    }
    if (const auto port = token_port(tokens[1])) {
      append_new(found.ports, *port);
    }
    if (const auto address = token_address(tokens[2]); address && is_usable_remote(*address)) {
      append_new(found.addresses, *address);
    }
  });
  return found;
}

std::vector<asio::ip::address_v4> parse_netstat_tcp_peers(std::string_view text) {
  std::vector<asio::ip::address_v4> peers;
  for_each_line(text, [&](std::string_view line) {
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 4 || !is_proto(tokens[0], "TCP")) {
      return;
    }
    // The public-address rule of TCP peers is the tunnel's own: both keep the same ranges out.
    if (const auto address = token_address(tokens[2]); address && client::is_tunnelable_ipv4(*address)) {
      append_new(peers, *address);
    }
  });
  return peers;
}

}  // namespace qv::desktop
