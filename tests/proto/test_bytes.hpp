/*
 * Builds byte strings for tests from hex text or from a repeating pattern. Hex can go to a vector
 * or to an array of fixed size, and a character that is no hex digit throws std::invalid_argument.
 */
#pragma once
// Byte helpers for the protocol tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qv::proto::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9')
      return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
      return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
      return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Two digits make one byte, high digit first: "2f" gives 2 << 4 | 15 = 47.
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  // The copy below trusts the length, so a longer input would write past the array.
  if (bytes.size() != N)
    throw std::invalid_argument("wrong hex length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Bytes i % 251 for i in 0..n-1, the input pattern of the BLAKE3 fixtures.
inline Bytes pattern(std::size_t n, std::uint8_t offset = 0) {
  Bytes out(n);
  // The sum is taken as size_t and does not wrap at 256: i = 250 with offset 3 gives 253 % 251 =
  // 2.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>((i + offset) % 251);
  return out;
}

}  // namespace qv::proto::test
