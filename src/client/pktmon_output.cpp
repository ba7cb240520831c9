/*
 * Decodes captured text and turns it into a ranked address list. Lines are split into tokens, and
 * the tokens on both sides of a ">" are parsed as endpoints. Destinations that pass the port and
 * address filters are tallied per address, then sorted by count.
 */
#include "client/pktmon_output.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "client/tunnelable.hpp"
#include "common/decimal.hpp"
#include "common/ipv4_text.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

namespace qv::client {
namespace {

bool is_web_or_dns_port(std::uint16_t port) {
  return port == 53 || port == 80 || port == 443 || port == 8080 || port == 8443;
}

}  // namespace

std::string read_text_any_encoding(std::span<const unsigned char> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    return decode_utf16le_lossy(bytes.subspan(2));
  }
  // Without a byte order mark, UTF-16LE shows by an ASCII first character, such as "A" stored as
  // 41 00; inputs under two bytes go to UTF-8.
  if (bytes.size() >= 2 && bytes[1] == 0) {
    return decode_utf16le_lossy(bytes);
  }
  return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::pair<asio::ip::address_v4, std::uint16_t>> parse_pktmon_endpoint(std::string_view token) {
  while (!token.empty() && (token.back() == ':' || token.back() == ',')) {
    token.remove_suffix(1);
  }
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = parse_decimal(token.substr(dot + 1), std::numeric_limits<std::uint16_t>::max());
  const auto address = parse_ipv4_strict(token.substr(0, dot));
  if (!port || !address) {
    return std::nullopt;
  }
  return std::pair{*address, static_cast<std::uint16_t>(*port)};
}

std::vector<asio::ip::address_v4> parse_pktmon_output(std::string_view text, std::span<const std::uint16_t> ports) {
  std::map<asio::ip::address_v4, unsigned> counts;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::vector<std::string_view> tokens = split_unicode_space(line);
    // The bounds guarantee a token on each side of ">", so lines with under three tokens are
    // passed over; writing i + 1 avoids unsigned wraparound on an empty line.
    for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
      if (tokens[i] != ">") {
        continue;
      }
      const auto source = parse_pktmon_endpoint(tokens[i - 1]);
      const auto destination = parse_pktmon_endpoint(tokens[i + 1]);
      if (!source || !destination || is_web_or_dns_port(destination->second)) {
        continue;
      }
      if (std::find(ports.begin(), ports.end(), source->second) != ports.end() &&
          is_tunnelable_ipv4(destination->first)) {
        ++counts[destination->first];
      }
    }
  }
  std::vector<std::pair<asio::ip::address_v4, unsigned>> ordered(counts.begin(), counts.end());
  // A stable sort keeps the map's ascending address order among equal counts: counts 3, 5, 3 come
  // out as second, first, third.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<asio::ip::address_v4> addresses;
  addresses.reserve(ordered.size());
  for (const auto& [address, count] : ordered) {
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace qv::client
