#pragma once
// The one reader of IPv4 addresses that come from outside (pipe requests, outside programs' output, DNS
// records): four decimal parts of one to three digits, each 0-255, separated by single dots, with no sign,
// space or leading zero. inet_aton's shorthands ("1.2.3", "0x7f.1", "010.0.0.1") are refused, so no text
// can name another address than the one it shows.

#include <optional>
#include <string_view>

#include <asio/ip/address_v4.hpp>

namespace qv {

std::optional<asio::ip::address_v4> parse_ipv4_strict(std::string_view text);

}  // namespace qv
