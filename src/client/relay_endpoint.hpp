#pragma once
// Relay endpoints as text: an IP address, a colon and a port (an IPv6 address in square brackets), and the
// relay record's wider form whose host may also be a DNS name.

#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/result.hpp"

namespace qv::client {

// The whole text as an IP endpoint, nothing trimmed; IPv4 in strict dotted form, the port a decimal number
// up to 65535 (an optional leading '+'). DNS names give nothing.
std::optional<asio::ip::udp::endpoint> parse_ip_endpoint(std::string_view text);

// Every address of "host:port", in the order the system's host lookup gives them (an IP literal gives
// itself without a lookup); the failure is a text. A host in the shorthand forms of numeric IPv4 that the
// strict form refuses ("1.2.3", "010.0.0.1", "0x7f.1") is refused too: the lookup would read it as an
// address other than the one it shows.
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::string>> resolve_host_and_port(std::string text);

}  // namespace qv::client
