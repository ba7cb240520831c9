/*
 * Converts relay packets to and from their big-endian wire form and makes or checks the keyed tag.
 * seal_packet writes payload, header and tag in that order, because the tag is computed over bytes
 * already in the output. open_packet goes the other way: cheap size and magic tests first, then
 * the hash, and the header fields are handed out only once the tag matches. Further helpers frame
 * a sealed packet for forwarding and pack IPv4 endpoints into integers. The functions share no
 * state.
 */
#include "proto/packet.hpp"

#include <cstring>

#include "proto/byte_order.hpp"
#include "proto/crypto.hpp"

namespace qv::proto {
namespace {

// Offsets inside the 48-byte header and tag.
constexpr std::size_t FLAGS_AT = 2;
constexpr std::size_t SESSION_ID_AT = 4;
constexpr std::size_t SEQ_AT = 8;
constexpr std::size_t TIMESTAMP_AT = 16;
constexpr std::size_t PAYLOAD_LEN_AT = 24;
constexpr std::size_t ADDR_AT = 26;
constexpr std::size_t PORT_AT = 30;
// Four octets at 26 and two port bytes at 30 end the header at byte 32, so the tag follows without
// a gap.
constexpr std::size_t TAG_AT = HEADER_SIZE;

PacketError packet_error(PacketError::Kind kind) { return PacketError{kind}; }

Ipv4Endpoint ipv4_or_none(const Endpoint& endpoint) noexcept {
  if (const auto* v4 = std::get_if<Ipv4Endpoint>(&endpoint)) {
    return *v4;
  }
  return Ipv4Endpoint{};
}

// Reads exactly 32 header bytes and then the payload. The tag bytes between them are not hashed,
// so `tag` may point right behind the header in the same buffer.
void compute_tag(const Key& key, const std::uint8_t* header, std::span<const std::uint8_t> payload,
                 std::uint8_t* tag) noexcept {
  crypto::keyed_hash(key, {{header, HEADER_SIZE}, payload}, {tag, TAG_SIZE});
}

// Reads 48 bytes without checking; callers test the datagram size first.
PacketHeader read_header(const std::uint8_t* in) noexcept {
  PacketHeader header;
  header.magic = be::load<std::uint16_t>(in);
  header.flags = be::load<std::uint16_t>(in + FLAGS_AT);
  header.session_id = be::load<std::uint32_t>(in + SESSION_ID_AT);
  header.seq = be::load<std::uint64_t>(in + SEQ_AT);
  header.timestamp = be::load<std::uint64_t>(in + TIMESTAMP_AT);
  header.payload_len = be::load<std::uint16_t>(in + PAYLOAD_LEN_AT);
  std::memcpy(header.addr.octets.data(), in + ADDR_AT, header.addr.octets.size());
  header.addr.port = be::load<std::uint16_t>(in + PORT_AT);
  std::memcpy(header.tag.data(), in + TAG_AT, TAG_SIZE);
  return header;
}

}  // namespace

qv::Result<std::size_t, PacketError> seal_packet(const Key& key, std::uint32_t session_id, std::uint64_t seq,
                                                 std::uint64_t timestamp, std::uint16_t flags, const Endpoint& endpoint,
                                                 std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  // This limit also makes the later cast of the payload size to 16 bits lossless.
  if (payload.size() > MAX_PAYLOAD) {
    return qv::err(packet_error(PacketError::BufferTooLarge{payload.size() + PACKET_OVERHEAD}));
  }
  const std::size_t length = payload.size() + PACKET_OVERHEAD;
  if (out.size() < length) {
    return qv::err(packet_error(PacketError::BufferTooShort{out.size()}));
  }
  // Payload first: it may overlap the header area of `out` when the caller seals in place.
  if (!payload.empty()) {
    // memmove, since source and target may overlap. The empty case is skipped because an empty
    // span may hold a null pointer, which memmove must not get.
    std::memmove(out.data() + PACKET_OVERHEAD, payload.data(), payload.size());
  }
  std::uint8_t* header = out.data();
  const Ipv4Endpoint addr = ipv4_or_none(endpoint);
  be::store(header, PACKET_MAGIC);
  be::store(header + FLAGS_AT, flags);
  be::store(header + SESSION_ID_AT, session_id);
  be::store(header + SEQ_AT, seq);
  be::store(header + TIMESTAMP_AT, timestamp);
  be::store(header + PAYLOAD_LEN_AT, static_cast<std::uint16_t>(payload.size()));
  std::memcpy(header + ADDR_AT, addr.octets.data(), addr.octets.size());
  be::store(header + PORT_AT, addr.port);
  // Hashes the copy in `out`, not `payload`: when sealing in place, the move and the header writes
  // may have changed the bytes `payload` points to.
  compute_tag(key, header, out.subspan(PACKET_OVERHEAD, payload.size()), header + TAG_AT);
  return length;
}

qv::Result<OpenedPacket, PacketError> open_packet(const Key& key, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < PACKET_OVERHEAD) {
    return qv::err(packet_error(PacketError::BufferTooShort{datagram.size()}));
  }
  if (datagram.size() > MAX_PACKET) {
    return qv::err(packet_error(PacketError::BufferTooLarge{datagram.size()}));
  }
  const std::uint16_t magic = be::load<std::uint16_t>(datagram.data());
  if (magic != PACKET_MAGIC) {
    return qv::err(packet_error(PacketError::InvalidMagic{magic}));
  }
  // A length field of 100 calls for a datagram of exactly 148 bytes; trailing bytes are refused as
  // well as missing ones. The sum is a size_t, so even a field of 65535 does not wrap.
  const std::size_t expected = be::load<std::uint16_t>(datagram.data() + PAYLOAD_LEN_AT) + PACKET_OVERHEAD;
  if (datagram.size() != expected) {
    return qv::err(packet_error(PacketError::InvalidPayloadLength{expected, datagram.size()}));
  }
  const std::span<const std::uint8_t> payload = datagram.subspan(PACKET_OVERHEAD);
  Tag tag;
  compute_tag(key, datagram.data(), payload, tag.data());
  if (!crypto::tags_equal(tag, datagram.subspan<TAG_AT, TAG_SIZE>())) {
    return qv::err(packet_error(PacketError::AuthenticationFailed{}));
  }
  return OpenedPacket{read_header(datagram.data()), payload};
}

// The length field is not compared with the datagram size, so a caller must check payload_len
// before relying on it, as handshake_finish does.
qv::Result<PacketHeader, PacketError> parse_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < PACKET_OVERHEAD) {
    return qv::err(packet_error(PacketError::BufferTooShort{datagram.size()}));
  }
  const PacketHeader header = read_header(datagram.data());
  if (header.magic != PACKET_MAGIC) {
    return qv::err(packet_error(PacketError::InvalidMagic{header.magic}));
  }
  return header;
}

qv::Result<std::size_t, PacketError> write_forward_frame(std::span<const std::uint8_t> packet,
                                                         std::span<std::uint8_t> out) {
  const std::size_t length = packet.size() + FORWARD_FRAME_OVERHEAD;
  if (packet.size() > MAX_PACKET) {
    return qv::err(packet_error(PacketError::BufferTooLarge{length}));
  }
  if (out.size() < length) {
    return qv::err(packet_error(PacketError::BufferTooShort{out.size()}));
  }
  if (!packet.empty()) {
    // Moved before the magic is stored: if `packet` starts at the front of `out`, writing the
    // magic first would destroy its first two bytes.
    std::memmove(out.data() + FORWARD_FRAME_OVERHEAD, packet.data(), packet.size());
  }
  be::store(out.data(), FORWARD_FRAME_MAGIC);
  return length;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_u64_pair(std::span<const std::uint8_t> payload) {
  // Bytes after the sixteenth are ignored, so a longer payload is accepted.
  if (payload.size() < 16) {
    return std::nullopt;
  }
  return std::pair{be::load<std::uint64_t>(payload.data()), be::load<std::uint64_t>(payload.data() + 8)};
}

std::uint64_t destination_addr6(const Ipv4Endpoint& endpoint) noexcept {
  const Addr6 bytes{endpoint.octets[0],
                    endpoint.octets[1],
                    endpoint.octets[2],
                    endpoint.octets[3],
                    static_cast<std::uint8_t>(endpoint.port >> 8),
                    static_cast<std::uint8_t>(endpoint.port)};
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Widened before the shift, because bytes 4 and 5 move by 32 and 40 bits, too far for a 32-bit
    // int. Port 443 is 0x01BB: 0x01 lands in bits 32 to 39 and 0xBB in bits 40 to 47.
    value |= std::uint64_t{bytes[i]} << (8 * i);
  }
  return value;
}

std::uint64_t destination_addr6(const Endpoint& endpoint) noexcept {
  const auto* v4 = std::get_if<Ipv4Endpoint>(&endpoint);
  return v4 != nullptr ? destination_addr6(*v4) : 0;
}

Addr6 addr6_bytes(std::uint64_t addr6) noexcept {
  Addr6 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps the low 8 bits of the shifted value; bits 48 and above are never read.
    bytes[i] = static_cast<std::uint8_t>(addr6 >> (8 * i));
  }
  return bytes;
}

}  // namespace qv::proto
