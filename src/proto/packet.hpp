#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/result.hpp"
#include "proto/endpoint.hpp"
#include "proto/packet_error.hpp"
#include "proto/secret_key.hpp"

// The relay packet: a 32-byte big-endian header, a 16-byte keyed BLAKE3 tag over header and payload, then
// the payload in clear. Stateless and allocation-free; safe to call from any thread.
namespace qv::proto {

inline constexpr std::size_t HEADER_SIZE = 32;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t PACKET_OVERHEAD = HEADER_SIZE + TAG_SIZE;    // 48
inline constexpr std::size_t MAX_PAYLOAD = 1452;                          // the tunnel adapter's MTU
inline constexpr std::size_t MAX_PACKET = PACKET_OVERHEAD + MAX_PAYLOAD;  // 1500
inline constexpr std::size_t FORWARD_FRAME_OVERHEAD = 2;
inline constexpr std::size_t MAX_FORWARD_FRAME = MAX_PACKET + FORWARD_FRAME_OVERHEAD;  // 1502
// Room for any UDP datagram. A receive into less can meet a datagram longer than its buffer, which Windows
// completes as a failure (and wine, on a completion port, can crash the process on); in this much every
// datagram arrives whole and one longer than MAX_PACKET is told by its length alone, on every platform.
inline constexpr std::size_t MAX_UDP_DATAGRAM = 65536;

inline constexpr std::uint16_t PACKET_MAGIC = 0x5156;         // "QV"
inline constexpr std::uint16_t FORWARD_FRAME_MAGIC = 0x5146;  // "QF"

// Packet kinds: each kind is one value of `flags`; a data packet has no bit set. Receivers test single bits.
inline constexpr std::uint16_t FLAG_DATA = 0x0000;
inline constexpr std::uint16_t FLAG_HEARTBEAT = 0x0004;
inline constexpr std::uint16_t FLAG_PARITY = 0x0008;
inline constexpr std::uint16_t FLAG_HANDSHAKE_INIT = 0x0010;
inline constexpr std::uint16_t FLAG_HANDSHAKE_RESPONSE = 0x0020;
inline constexpr std::uint16_t FLAG_SECONDARY_ANNOUNCE = 0x0040;

using Tag = std::array<std::uint8_t, TAG_SIZE>;

// Bytes 0 to 47 of a relay packet, integers in host order.
struct PacketHeader {
  std::uint16_t magic = PACKET_MAGIC;
  std::uint16_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t payload_len = 0;
  Ipv4Endpoint addr;  // as received; all zero when the packet names no endpoint
  Tag tag{};
  bool operator==(const PacketHeader&) const = default;
};

// An authenticated packet: its header and a view of the payload inside the datagram (no copy).
struct OpenedPacket {
  PacketHeader header;
  std::span<const std::uint8_t> payload;
};

// Writes header, tag and payload to the front of `out` and returns the packet length. An IPv4 endpoint
// fills `addr`; none or IPv6 leaves it zero. `payload` may lie inside `out` (sealing in place).
qv::Result<std::size_t, PacketError> seal_packet(const Key& key, std::uint32_t session_id, std::uint64_t seq,
                                                 std::uint64_t timestamp, std::uint16_t flags, const Endpoint& endpoint,
                                                 std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

// Checks size, magic, length field and tag (in that order) and returns the header and payload view.
qv::Result<OpenedPacket, PacketError> open_packet(const Key& key, std::span<const std::uint8_t> datagram);

// Reads the header after checking only the size and the magic; verifies no tag.
qv::Result<PacketHeader, PacketError> parse_header(std::span<const std::uint8_t> datagram);

// Writes "QF" followed by `packet` (a whole sealed packet) and returns the frame length.
qv::Result<std::size_t, PacketError> write_forward_frame(std::span<const std::uint8_t> packet,
                                                         std::span<std::uint8_t> out);

// The two big-endian u64 at bytes 0-7 and 8-15; nothing when the payload is shorter than 16 bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_u64_pair(std::span<const std::uint8_t> payload);

// The 6-byte address form (4 IPv4 octets, big-endian port) packed into a u64: byte i of the form is bits
// 8i..8i+7, so the upper 2 bytes are zero and, on a little-endian host, the memory order is the 6 bytes.
// IPv6 or no endpoint gives 0. The value is the same on every host; addr6_bytes() undoes it.
std::uint64_t destination_addr6(const Endpoint& endpoint) noexcept;
std::uint64_t destination_addr6(const Ipv4Endpoint& endpoint) noexcept;

// The 6 address bytes of a destination_addr6 value, in wire order.
using Addr6 = std::array<std::uint8_t, 6>;
Addr6 addr6_bytes(std::uint64_t addr6) noexcept;

}  // namespace qv::proto
