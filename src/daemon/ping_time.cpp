/*
 * Pulls the round trip out of ping's text and converts it to the stored form. parse_ping_time_ms
 * finds a key, collect_numeric_prefix cuts out the characters after it, and parse_decimal_number
 * accepts them only as one complete number.
 */
#include "daemon/ping_time.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace qv::daemon {
namespace {

std::optional<double> parse_decimal_number(std::string text) {
  // With both separators read as points, "1,234.5" becomes "1.234.5"; parsing stops at the second
  // point, so the whole text is refused.
  std::replace(text.begin(), text.end(), ',', '.');
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view collect_numeric_prefix(std::string_view text) {
  const std::size_t end = text.find_first_not_of("0123456789,.");
  return text.substr(0, end);
}

std::optional<double> parse_ping_time_ms(std::string_view text) {
  for (const std::string_view key : {std::string_view("time"), std::string_view("tempo")}) {
    bool halved = false;
    std::size_t at = text.find(std::string(key) + "=");
    if (at == std::string_view::npos) {
      at = text.find(std::string(key) + "<");
      halved = true;
    }
    if (at == std::string_view::npos) {
      continue;
    }
    const auto number = parse_decimal_number(std::string(collect_numeric_prefix(text.substr(at + key.size() + 1))));
    if (number) {
      // "time<1ms" gives only an upper bound, so its 1 becomes 0.5 ms.
      return halved ? *number / 2 : *number;
    }
  }
  return std::nullopt;
}

std::uint64_t round_trip_us(double ms) {
  const double us = ms * 1000;
  if (!(us > 0)) {
    return 1;  // also NaN
  }
  // Converting a double beyond the integer's range is undefined, so large values and infinity are
  // caught before the cast.
  if (us >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(us), 1);
}

}  // namespace qv::daemon
