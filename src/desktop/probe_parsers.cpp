#include "desktop/probe_parsers.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "common/ipv4_text.hpp"
#include "common/text.hpp"
#include "common/text_lines.hpp"
#include "common/unicode_case.hpp"

namespace qv::desktop {
namespace {

// A 32-bit float from the whole of `text` (digits with at most one "."), rounded half away from zero and
// saturated to u32.
std::optional<std::uint32_t> rounded_ms(std::string_view text) {
  // The two searches disagree only when there are two or more dots, so "1.2.3" gives no value;
  // with no dot both return npos and the text passes.
  if (text.empty() || text.find('.') != text.rfind('.') || text == ".") {
    return std::nullopt;
  }
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return UINT32_MAX;  // only digits: too large a figure
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  const double rounded = std::round(static_cast<double>(value));
  // Casting a double beyond the range of u32 is undefined, so the limit is tested before the cast.
  // 12.5 gives 13 and 0.4 gives 0.
  return rounded >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(rounded);
}

// An unsigned 32-bit decimal: one optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too large a number is an error here and gives no value, unlike rounded_ms, which saturates.
  // Text left over after the digits is refused too.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool is_usable_gateway(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return !address.is_unspecified() && address != asio::ip::address_v4::broadcast() && bytes[0] != 127;
}

}  // namespace

// The result is a view into `text`, so it must not outlive it. "12.5ms" gives "12.5", and text
// that starts with anything else gives an empty view, which rounded_ms refuses.
std::string_view numeric_prefix(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && ((text[length] >= '0' && text[length] <= '9') || text[length] == '.')) {
    ++length;
  }
  return text.substr(0, length);
}

std::uint32_t parse_ping_ms(std::string_view output, bool sub_millisecond_figure_is_reply) {
  const std::string text = unicode_lower(output);
  for (const std::string_view marker : {"time=", "tempo="}) {
    const auto at = text.find(marker);
    if (at == std::string::npos) {
      continue;
    }
    const auto value = rounded_ms(numeric_prefix(std::string_view(text).substr(at + marker.size())));
    if (!value) {
      continue;
    }
    // A reply under half a millisecond reads as 0, and 0 means "no figure": the caller times a connect.
    return *value == 0 && sub_millisecond_figure_is_reply ? 1 : *value;
  }
  if (text.find("time<1ms") != std::string::npos || text.find("tempo<1ms") != std::string::npos) {
    return 1;
  }
  return 0;
}

std::uint32_t parse_tracert_ms(std::string_view output) {
  std::uint32_t result = 0;
  for_each_line(output, [&](std::string_view line) {
    const auto tokens = split_whitespace(line);
    std::uint64_t sum = 0;
    std::uint32_t count = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      if (!equals_ignoring_ascii_case(tokens[i], "ms")) {
        continue;
      }
      auto figure = tokens[i - 1];
      while (figure.starts_with('<')) {
        figure.remove_prefix(1);
      }
      if (const auto value = parse_u32(figure); value && *value >= 1 && *value <= 999) {
        sum += *value;
        ++count;
      }
    }
    if (count > 0) {
      result = static_cast<std::uint32_t>(sum / count);
    }
  });
  return result;
}

std::optional<std::string> parse_route_print_gateway(std::string_view output) {
  std::optional<std::string> found;
  for_each_line(output, [&](std::string_view line) {
    if (found) {
      return;
    }
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 3 || (tokens[0] != "0.0.0.0" && tokens[1] != "0.0.0.0")) {
      return;
    }
    for (const auto token : tokens) {
      if (const auto address = parse_ipv4_strict(token); address && is_usable_gateway(*address)) {
        found = address->to_string();
        return;
      }
    }
  });
  return found;
}

std::optional<asio::ip::address_v4> parse_route_print_interface(std::string_view output) {
  std::optional<asio::ip::address_v4> found;
  for_each_line(output, [&](std::string_view line) {
    const auto tokens = split_whitespace(line);
    if (found || tokens.size() < 4 || tokens[0] != "0.0.0.0" || tokens[1] != "0.0.0.0") {
      return;
    }
    if (const auto address = parse_ipv4_strict(tokens[3]); address && is_usable_gateway(*address)) {
      found = address;
    }
  });
  return found;
}

std::optional<ProcRoute> parse_proc_net_route(std::string_view text) {
  constexpr std::uint32_t kRouteUp = 0x1;
  constexpr std::uint32_t kRouteGateway = 0x2;
  std::optional<ProcRoute> found;
  for_each_line(text, [&](std::string_view line) {
    const auto tokens = split_whitespace(line);
    if (found || tokens.size() < 8) {
      return;
    }
    // Reads a whole field as hexadecimal. The heading line needs no special case: "Destination"
    // stops being hexadecimal at its third letter, so that line is dropped.
    const auto hex = [](std::string_view field) -> std::optional<std::uint32_t> {
      std::uint32_t value = 0;
      const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
      if (field.empty() || error != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
      }
      return value;
    };
    const auto destination = hex(tokens[1]);
    const auto gateway = hex(tokens[2]);
    const auto flags = hex(tokens[3]);
    const auto mask = hex(tokens[7]);
    // Both flag bits must be set: the route is up and goes through a gateway.
    if (!destination || !gateway || !flags || !mask || *destination != 0 || *mask != 0 ||
        (*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) {
      return;
    }
    // The kernel prints the address as the 32-bit word it stores in network order, read on a
    // little-endian machine: the first octet is the lowest byte.
    const asio::ip::address_v4 address(asio::ip::address_v4::bytes_type{
        static_cast<unsigned char>(*gateway & 0xFF), static_cast<unsigned char>((*gateway >> 8) & 0xFF),
        static_cast<unsigned char>((*gateway >> 16) & 0xFF), static_cast<unsigned char>(*gateway >> 24)});
    // The field 0100A8C0 arrives here as 192.168.0.1.
    if (is_usable_gateway(address)) {
      found = ProcRoute{address.to_string(), std::string(tokens[0])};
    }
  });
  return found;
}

}  // namespace qv::desktop
