#pragma once
// Reading the text that `pktmon etl2txt` writes: which public IPv4 servers the game's local UDP ports sent
// to, busiest first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace qv::client {

// UTF-16LE when the bytes begin FF FE (skipped) or their second byte is 0, otherwise UTF-8; invalid
// sequences become U+FFFD.
std::string read_text_any_encoding(std::span<const unsigned char> bytes);

// "a.b.c.d.port" with any trailing ':' and ',' removed; the address in strict dotted form.
std::optional<std::pair<asio::ip::address_v4, std::uint16_t>> parse_pktmon_endpoint(std::string_view token);

// For every "source > destination" in a line: counted for the destination address when the source port is
// one of `ports`, the destination is public and its port is not 53, 80, 443, 8080 or 8443.
std::vector<asio::ip::address_v4> parse_pktmon_output(std::string_view text, std::span<const std::uint16_t> ports);

}  // namespace qv::client
