/*
 * Builds the bytes of an IPv4 packet with a UDP header and payload from fields whose defaults fit
 * together, so a test can change one field and leave the rest valid. Both checksums stay zero.
 */
#pragma once
// Raw IPv4 packets as a PC's stack hands them to the tunnel adapter, for the interceptor's tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::client::test {

struct RawPacket {
  std::uint8_t version = 4;
  std::uint8_t header_words = 5;
  std::uint8_t protocol = 17;
  // 0x4000 is the don't-fragment flag with offset 0.
  std::uint16_t fragment = 0x4000;  // flags and offset
  std::array<std::uint8_t, 4> source{192, 168, 1, 20};
  std::array<std::uint8_t, 4> destination{203, 0, 113, 9};
  std::uint16_t source_port = 50000;
  std::uint16_t destination_port = 3074;
  std::string_view payload = "ping";
  std::optional<std::uint16_t> udp_length;  // default: 8 + payload
  std::size_t cut_to = SIZE_MAX;            // drop the bytes from here on

  std::vector<std::uint8_t> bytes() const {
    const std::size_t h = std::size_t{header_words} * 4;
    // Fields up to byte 19 are written below, so 20 bytes are kept even when header_words claims
    // fewer. A value of 6 adds four zero option bytes.
    std::vector<std::uint8_t> out(std::max<std::size_t>(h, 20), 0);
    out[0] = static_cast<std::uint8_t>(version << 4 | header_words);
    out[6] = static_cast<std::uint8_t>(fragment >> 8);
    out[7] = static_cast<std::uint8_t>(fragment);
    out[8] = 64;
    out[9] = protocol;
    std::copy(source.begin(), source.end(), out.begin() + 12);
    std::copy(destination.begin(), destination.end(), out.begin() + 16);
    const std::uint16_t length = udp_length.value_or(static_cast<std::uint16_t>(8 + payload.size()));
    for (const std::uint16_t value : {source_port, destination_port, length, std::uint16_t{0}}) {
      out.push_back(static_cast<std::uint8_t>(value >> 8));
      out.push_back(static_cast<std::uint8_t>(value));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    // Taken before the cut, so a shortened packet still declares its full length: 20 + 8 + 4 = 32
    // by default.
    const std::uint16_t total = static_cast<std::uint16_t>(out.size());
    out[2] = static_cast<std::uint8_t>(total >> 8);
    out[3] = static_cast<std::uint8_t>(total);
    if (out.size() > cut_to) {
      out.resize(cut_to);
    }
    return out;
  }
};

}  // namespace qv::client::test
