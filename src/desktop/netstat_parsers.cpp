/*
 * Turns netstat tables into lists of addresses and ports, one line at a time. Each row is split at
 * whitespace and filtered by protocol, then token 1 is read as the local side and token 2 as the
 * remote side. OrderedSet drops repeats while writing straight into the result. A row or column
 * that does not parse adds nothing, so neither reader reports an error.
 */
#include "desktop/netstat_parsers.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_set>

#include "client/tunnelable.hpp"
#include "common/ipv4_text.hpp"
#include "common/text_lines.hpp"

namespace qv::desktop {
namespace {

// Only the token's ASCII letters are folded, so `upper` must already be in capitals. The sizes are
// compared first because std::equal reads as many characters of `upper` as the token has.
bool is_proto(std::string_view token, std::string_view upper) {
  return token.size() == upper.size() && std::equal(token.begin(), token.end(), upper.begin(), [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
         });
}

// The IPv4 address before the last ":" of an address token.
std::optional<asio::ip::address_v4> token_address(std::string_view token) {
  const auto colon = token.rfind(':');
  // "*:*" is how a UDP row shows that it has no remote side.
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
  // std::from_chars accepts no plus sign, so one is taken off beforehand.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole rest must be a number that fits: "80x" stops early and "70000" overflows 16 bits, so
  // both give none.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return port;
}

// A list in the order of first sight without repeats; the set keeps a table of thousands of rows linear.
template <class T, class Key>
class OrderedSet {
 public:
  // Keeps a reference, so the list must outlive this object.
  explicit OrderedSet(std::vector<T>& list) : list_(list) {}
  void add(const T& value, Key key) {
    if (seen_.insert(key).second) {
      list_.push_back(value);
    }
  }

 private:
  std::vector<T>& list_;
  std::unordered_set<Key> seen_;
};

bool is_usable_remote(const asio::ip::address_v4& address) {
  return !address.is_unspecified() && address.to_bytes()[0] != 127;
}

}  // namespace

UdpDestinations parse_netstat_udp(std::string_view text, std::uint32_t pid) {
  const std::string pid_text = std::to_string(pid);
  UdpDestinations found;
  // Both sets fill the vectors inside `found`, which is complete once the last line is read.
  OrderedSet<asio::ip::address_v4, std::uint32_t> addresses(found.addresses);
  OrderedSet<std::uint16_t, std::uint16_t> ports(found.ports);
  std::vector<std::string_view> tokens;
  for_each_line(text, [&](std::string_view line) {
    split_whitespace(line, tokens);
    // The process id is the last column and is compared as text in full, so 42 does not match 420.
    if (tokens.size() < 4 || tokens.back() != pid_text || !is_proto(tokens[0], "UDP")) {
      return;
    }
    if (const auto port = token_port(tokens[1])) {
      ports.add(*port, *port);
    }
    if (const auto address = token_address(tokens[2]); address && is_usable_remote(*address)) {
      addresses.add(*address, address->to_uint());
    }
  });
  return found;
}

std::vector<asio::ip::address_v4> parse_netstat_tcp_peers(std::string_view text) {
  std::vector<asio::ip::address_v4> peers;
  OrderedSet<asio::ip::address_v4, std::uint32_t> found(peers);
  std::vector<std::string_view> tokens;
  for_each_line(text, [&](std::string_view line) {
    split_whitespace(line, tokens);
    if (tokens.size() < 4 || !is_proto(tokens[0], "TCP")) {
      return;
    }
    // The public-address rule of TCP peers is the tunnel's own: both keep the same ranges out.
    if (const auto address = token_address(tokens[2]); address && client::is_tunnelable_ipv4(*address)) {
      found.add(*address, address->to_uint());
    }
  });
  return peers;
}

}  // namespace qv::desktop
