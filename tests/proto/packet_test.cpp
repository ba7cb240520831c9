#include "proto/packet.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "proto/crypto.hpp"
#include "proto/test_bytes.hpp"

namespace qv::proto {
namespace {

using test::Bytes;
using test::pattern;

const Key KEY = [] {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}();

const Ipv4Endpoint GAME_SERVER{{203, 0, 113, 7}, 27015};

Bytes seal(std::span<const std::uint8_t> payload, const Endpoint& endpoint = GAME_SERVER,
           std::uint16_t flags = FLAG_DATA) {
  Bytes out(MAX_FORWARD_FRAME);
  const auto length =
      seal_packet(KEY, 0x01020304, 0x1112131415161718, 0x2122232425262728, flags, endpoint, payload, out);
  EXPECT_TRUE(length.has_value());
  out.resize(length.has_value() ? *length : 0);
  return out;
}

PacketError error_of(PacketError::Kind kind) { return PacketError{kind}; }

TEST(SealPacket, WritesTheHeaderLayoutAndAKeyedTag) {
  const Bytes payload = pattern(5);
  const Bytes packet = seal(payload, GAME_SERVER, FLAG_PARITY);
  const Bytes header{0x51, 0x56, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                     0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x00, 0x05, 203,  0,    113,  7,    0x69, 0x87};
  ASSERT_EQ(packet.size(), 53u);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 32), header);
  Bytes tag(16);
  crypto::keyed_hash(KEY, {header, payload}, tag);
  EXPECT_EQ(Bytes(packet.begin() + 32, packet.begin() + 48), tag);
  EXPECT_EQ(Bytes(packet.begin() + 48, packet.end()), payload);
}

TEST(SealPacket, LeavesAddrZeroWithoutAnIpv4Endpoint) {
  const Ipv6Endpoint v6{{0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 443};
  for (const Endpoint& endpoint : {Endpoint{}, Endpoint{v6}}) {
    const Bytes packet = seal(pattern(3), endpoint);
    EXPECT_EQ(Bytes(packet.begin() + 26, packet.begin() + 32), Bytes(6, 0));
  }
}

TEST(SealPacket, SealsInPlaceWhenThePayloadAlreadySitsInTheBuffer) {
  const Bytes payload = pattern(200);
  Bytes buffer(MAX_PACKET);
  std::copy(payload.begin(), payload.end(), buffer.begin() + PACKET_OVERHEAD);
  const auto length = seal_packet(KEY, 0x01020304, 0x1112131415161718, 0x2122232425262728, FLAG_DATA, GAME_SERVER,
                                  std::span(buffer).subspan(PACKET_OVERHEAD, 200), buffer);
  ASSERT_TRUE(length.has_value());
  buffer.resize(*length);
  EXPECT_EQ(buffer, seal(payload));
}

TEST(OpenPacket, ReturnsEveryHeaderFieldAndAViewOfThePayload) {
  const Bytes packet = seal(pattern(100), GAME_SERVER, FLAG_HEARTBEAT);
  const auto opened = open_packet(KEY, packet);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const PacketHeader& h = opened->header;
  EXPECT_EQ(h.magic, PACKET_MAGIC);
  EXPECT_EQ(h.flags, FLAG_HEARTBEAT);
  EXPECT_EQ(h.session_id, 0x01020304u);
  EXPECT_EQ(h.seq, 0x1112131415161718u);
  EXPECT_EQ(h.timestamp, 0x2122232425262728u);
  EXPECT_EQ(h.payload_len, 100);
  EXPECT_EQ(h.addr, GAME_SERVER);
  EXPECT_TRUE(std::equal(h.tag.begin(), h.tag.end(), packet.begin() + 32));
  EXPECT_EQ(opened->payload.data(), packet.data() + PACKET_OVERHEAD);
  EXPECT_EQ(opened->payload.size(), 100u);
}

// One table for the codec's size, magic, length and key checks, in the order they are applied.
TEST(PacketCodec, EdgeCases) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<PacketError> open_error;  // nothing: opens
  };
  Bytes bad_magic = seal(pattern(4));
  bad_magic[0] = 0x00;
  bad_magic[1] = 0x01;
  Bytes length_mismatch = seal({});
  length_mismatch[25] = 1;
  Bytes short_and_bad_magic(47, 0);
  Bytes long_and_bad_magic(1501, 0);
  const Case cases[] = {
      {"largest payload", seal(pattern(MAX_PAYLOAD)), std::nullopt},
      {"empty payload", seal({}), std::nullopt},
      {"47 bytes",
       [] {
         Bytes b = seal({});
         b.pop_back();
         return b;
       }(),
       error_of(PacketError::BufferTooShort{47})},
      {"size is tested before magic", short_and_bad_magic, error_of(PacketError::BufferTooShort{47})},
      {"1501 bytes", long_and_bad_magic, error_of(PacketError::BufferTooLarge{1501})},
      {"magic 0x0001", bad_magic, error_of(PacketError::InvalidMagic{0x0001})},
      {"48 bytes claiming 1", length_mismatch, error_of(PacketError::InvalidPayloadLength{49, 48})},
      {"trailing byte",
       [] {
         Bytes b = seal(pattern(4));
         b.push_back(0);
         return b;
       }(),
       error_of(PacketError::InvalidPayloadLength{52, 53})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_packet(KEY, c.datagram);
    if (!c.open_error) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(opened->payload.size(), c.datagram.size() - PACKET_OVERHEAD);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.open_error) << opened.error().message();
    }
  }
  EXPECT_EQ(seal(pattern(MAX_PAYLOAD)).size(), MAX_PACKET);
  EXPECT_EQ(seal({}).size(), PACKET_OVERHEAD);

  Key other = KEY;
  other[0] ^= 1;
  EXPECT_EQ(open_packet(other, seal(pattern(4))).error(), error_of(PacketError::AuthenticationFailed{}));
}

TEST(SealPacket, RefusesOversizedPayloadsAndShortBuffers) {
  Bytes out(MAX_FORWARD_FRAME);
  const Bytes too_big = pattern(MAX_PAYLOAD + 1);
  const auto large = seal_packet(KEY, 1, 1, 1, FLAG_DATA, Endpoint{}, too_big, out);
  EXPECT_EQ(large.error(), error_of(PacketError::BufferTooLarge{1501}));
  EXPECT_EQ(large.error().message(), "Packet buffer too large: exceeds 1500 bytes, got 1501");

  Bytes small(57);
  const auto short_out = seal_packet(KEY, 1, 1, 1, FLAG_DATA, Endpoint{}, pattern(10), small);
  EXPECT_EQ(short_out.error(), error_of(PacketError::BufferTooShort{57}));
  EXPECT_EQ(short_out.error().message(), "Packet buffer too short: expected at least 48 bytes, got 57");
  const auto exact = seal_packet(KEY, 1, 1, 1, FLAG_DATA, Endpoint{}, pattern(9), small);
  EXPECT_EQ(exact.has_value() ? *exact : 0, 57u);
}

// Every single-bit flip of a sealed packet is caught, and the first failing check names it.
TEST(OpenPacket, CatchesABitFlippedAtEveryPosition) {
  const Bytes packet = seal(pattern(20));
  for (std::size_t position = 0; position < packet.size(); ++position) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = packet;
      flipped[position] ^= static_cast<std::uint8_t>(1u << bit);
      PacketError expected = error_of(PacketError::AuthenticationFailed{});
      if (position < 2) {
        expected = error_of(PacketError::InvalidMagic{static_cast<std::uint16_t>(flipped[0] << 8 | flipped[1])});
      } else if (position == 24 || position == 25) {
        const std::size_t claimed = static_cast<std::size_t>(flipped[24] << 8 | flipped[25]);
        expected = error_of(PacketError::InvalidPayloadLength{claimed + 48, packet.size()});
      }
      const auto opened = open_packet(KEY, flipped);
      ASSERT_FALSE(opened.has_value()) << "byte " << position << " bit " << bit;
      EXPECT_EQ(opened.error(), expected) << "byte " << position << " bit " << bit;
    }
  }
}

TEST(ParseHeader, ChecksOnlySizeAndMagic) {
  Bytes packet = seal(pattern(10));
  packet[25] = 99;  // wrong length field
  packet[40] ^= 1;  // wrong tag
  packet.resize(50);
  const auto header = parse_header(packet);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->payload_len, 99);
  EXPECT_EQ(header->seq, 0x1112131415161718u);

  EXPECT_EQ(parse_header(Bytes(47, 0x51)).error(), error_of(PacketError::BufferTooShort{47}));
  packet[0] = 0x00;
  packet[1] = 0x01;
  const auto bad = parse_header(packet);
  EXPECT_EQ(bad.error(), error_of(PacketError::InvalidMagic{0x0001}));
  EXPECT_EQ(bad.error().message(), "Invalid protocol magic: expected 0x5156, got 0x0001");
}

TEST(ForwardFrame, WrapsAWholePacketBehindQF) {
  const Bytes packet = seal(pattern(MAX_PAYLOAD));
  Bytes frame(MAX_FORWARD_FRAME);
  const auto length = write_forward_frame(packet, frame);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, MAX_FORWARD_FRAME);
  EXPECT_EQ(frame[0], 0x51);
  EXPECT_EQ(frame[1], 0x46);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame.begin() + 2));

  const auto too_large = write_forward_frame(Bytes(1501), frame);
  EXPECT_EQ(too_large.error(), error_of(PacketError::BufferTooLarge{1503}));
  EXPECT_EQ(too_large.error().message(), "Packet buffer too large: exceeds 1500 bytes, got 1503");
  Bytes small(49);
  EXPECT_EQ(write_forward_frame(seal({}), small).error(), error_of(PacketError::BufferTooShort{49}));
}

TEST(ReadU64Pair, NeedsSixteenBytes) {
  EXPECT_FALSE(read_u64_pair(pattern(15)).has_value());
  const auto pair = read_u64_pair(pattern(17));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, 0x0001020304050607u);
  EXPECT_EQ(pair->second, 0x08090a0b0c0d0e0fu);
}

TEST(DestinationAddr6, GivesTheWireBytesOfAddrAndPort) {
  const std::uint64_t value = destination_addr6(Endpoint{GAME_SERVER});
  // Byte i of the form is bits 8i..8i+7, on every host.
  EXPECT_EQ(value, 0x8769'07'71'00'cbu);
  EXPECT_EQ(addr6_bytes(value), (Addr6{203, 0, 113, 7, 0x69, 0x87}));
  const Bytes packet = seal({});
  EXPECT_TRUE(std::equal(packet.begin() + 26, packet.begin() + 32, addr6_bytes(value).begin()));
  EXPECT_EQ(destination_addr6(Endpoint{}), 0u);
  EXPECT_EQ(destination_addr6(Endpoint{Ipv6Endpoint{{1}, 80}}), 0u);
}

}  // namespace
}  // namespace qv::proto
