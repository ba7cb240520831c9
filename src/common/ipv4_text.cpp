/*
 * Parses dotted-quad IPv4 text in one pass, accepting exactly four decimal parts and nothing
 * before, between or after them.
 */
#include "common/ipv4_text.hpp"

#include <array>
#include <cstdint>

namespace qv {

std::optional<asio::ip::address_v4> parse_ipv4_strict(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.')
        return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping at three digits bounds the value at 999; in "1234" the leftover 4 then fails the
    // dot or end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // "0" passes but "01" does not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
      return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size())
    return std::nullopt;
  return asio::ip::address_v4(bytes);
}

}  // namespace qv
