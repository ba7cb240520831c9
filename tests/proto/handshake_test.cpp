#include "proto/handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "proto/crypto.hpp"
#include "proto/kdf_contexts.hpp"
#include "proto/packet.hpp"
#include "proto/relay_responder.hpp"

namespace qv::proto {
namespace {

using test::Bytes;
using test::RelayResponder;
using test::ResponseShape;

constexpr std::uint32_t SESSION_ID = 0xC0FFEE01;

HandshakeError error_of(HandshakeError::Kind kind) { return HandshakeError{kind}; }

struct Started {
  HandshakeState state;
  Bytes init;
};

Started start(const Key& relay_public) {
  Bytes out(HANDSHAKE_PACKET_SIZE);
  auto init = handshake_init(relay_public, SESSION_ID, out);
  EXPECT_TRUE(init.has_value());
  EXPECT_EQ(init->length, HANDSHAKE_PACKET_SIZE);
  return {std::move(init->state), out};
}

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(Handshake, InitAndResponseAgreeOnTheSessionKey) {
  RelayResponder relay;
  const std::uint64_t before = now_us();
  const Started started = start(relay.public_key());
  SecretKey relay_key;
  const Bytes response = relay.respond(started.init, relay_key);
  const auto key = handshake_finish(started.state, response);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(*key, relay_key);

  const auto header = parse_header(started.init);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->flags, FLAG_HANDSHAKE_INIT);
  EXPECT_EQ(header->session_id, SESSION_ID);
  EXPECT_EQ(header->seq, 0u);
  EXPECT_EQ(header->payload_len, HANDSHAKE_PAYLOAD_SIZE);
  EXPECT_EQ(header->addr, Ipv4Endpoint{});
  EXPECT_GE(header->timestamp, before);
  EXPECT_LE(header->timestamp, now_us());
  const Key ephemeral = crypto::x25519_base(started.state.ephemeral_secret);
  EXPECT_TRUE(std::equal(ephemeral.begin(), ephemeral.end(), started.init.begin() + PACKET_OVERHEAD));
}

TEST(Handshake, OneInitFinishesAgainstBothRelays) {
  // Both relays share the static key; each answers with its own ephemeral key.
  RelayResponder relay;
  const Started started = start(relay.public_key());
  SecretKey key_a;
  SecretKey key_b;
  const Bytes response_a = relay.respond(started.init, key_a);
  const Bytes response_b = relay.respond(started.init, key_b);
  const auto first = handshake_finish(started.state, response_a);
  const auto second = handshake_finish(started.state, response_b);
  const auto again = handshake_finish(started.state, response_a);
  ASSERT_TRUE(first.has_value() && second.has_value() && again.has_value());
  EXPECT_EQ(*first, key_a);
  EXPECT_EQ(*second, key_b);
  EXPECT_EQ(*again, key_a);
  EXPECT_FALSE(*first == *second);
}

TEST(Handshake, InitNeedsA96ByteBuffer) {
  Bytes out(95);
  const auto init = handshake_init(RelayResponder().public_key(), SESSION_ID, out);
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error(), error_of(HandshakeError::BufferTooShort{96, 95}));
  EXPECT_EQ(init.error().message(), "Buffer too short: expected at least 96 bytes, got 95");
}

TEST(Handshake, InitRefusesAZeroOrLowOrderRelayKeyAndWritesNothing) {
  const Key low_order[] = {
      Key{}, Key{1}, test::array_from_hex<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")};
  for (const Key& relay_public : low_order) {
    Bytes out(HANDSHAKE_PACKET_SIZE, 0xEE);
    const auto init = handshake_init(relay_public, SESSION_ID, out);
    ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error(), error_of(HandshakeError::AuthenticationFailed{}));
    EXPECT_EQ(out, Bytes(HANDSHAKE_PACKET_SIZE, 0xEE));
  }
}

// The checks of a response, in the order they are applied: the first failing one decides.
TEST(Handshake, ResponseChecks) {
  RelayResponder relay;
  const Started started = start(relay.public_key());
  SecretKey relay_key;
  const Bytes valid = relay.respond(started.init, relay_key);

  Bytes bad_magic = valid;
  bad_magic[1] = 0x57;
  Bytes wrong_nonce_and_tag = valid;
  wrong_nonce_and_tag[90] ^= 1;
  wrong_nonce_and_tag[40] ^= 1;
  Bytes wrong_tag = valid;
  wrong_tag[47] ^= 0x80;
  Bytes altered_seq = valid;  // hashed as received, so any header change breaks the tag
  altered_seq[15] ^= 1;

  struct Case {
    const char* name;
    Bytes response;
    std::optional<HandshakeError> error;  // nothing: accepted
  };
  const Case cases[] = {
      {"valid", valid, std::nullopt},
      {"95 bytes", Bytes(valid.begin(), valid.end() - 1), error_of(HandshakeError::BufferTooShort{96, 95})},
      {"magic", bad_magic, error_of(HandshakeError::Packet{PacketError{PacketError::InvalidMagic{0x5157}}})},
      {"flags 0x0021 carry the response bit", relay.respond(started.init, relay_key, {.flags = 0x0021}), std::nullopt},
      {"flags 0x0010", relay.respond(started.init, relay_key, {.flags = 0x0010}),
       error_of(HandshakeError::InvalidFlags{0x0020, 0x0010})},
      {"session id", relay.respond(started.init, relay_key, {.session_id = 77}),
       error_of(HandshakeError::SessionIdMismatch{SESSION_ID, 77})},
      {"payload_len 47 with a correct tag", relay.respond(started.init, relay_key, {.payload_len = 47, .trailing = 1}),
       error_of(HandshakeError::InvalidPayloadSize{48, 47})},
      {"wrong nonce and wrong tag", wrong_nonce_and_tag, error_of(HandshakeError::NonceMismatch{})},
      {"wrong tag", wrong_tag, error_of(HandshakeError::AuthenticationFailed{})},
      {"header altered", altered_seq, error_of(HandshakeError::AuthenticationFailed{})},
      {"low-order relay ephemeral key", relay.respond(started.init, relay_key, {.ephemeral_public = Key{1}}),
       error_of(HandshakeError::AuthenticationFailed{})},
      {"24 trailing bytes are ignored", relay.respond(started.init, relay_key, {.trailing = 24}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = handshake_finish(started.state, c.response);
    if (!c.error) {
      EXPECT_TRUE(key.has_value()) << key.error().message();
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), *c.error) << key.error().message();
    }
  }
}

TEST(Handshake, SecondaryKeyDependsOnIdAndSessionKey) {
  const SecretKey session_a = generate_static_keypair().secret;
  const SecretKey session_b = generate_static_keypair().secret;
  const SecretKey one = derive_secondary_key(session_a.bytes(), 1);
  EXPECT_FALSE(one == derive_secondary_key(session_a.bytes(), 2));
  EXPECT_FALSE(one == derive_secondary_key(session_b.bytes(), 1));
  EXPECT_EQ(one, derive_secondary_key(session_a.bytes(), 1));
  // The id follows the key in big-endian order.
  const std::uint8_t id[] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(derive_secondary_key(session_a.bytes(), 0x01020304),
            crypto::derive_key(kdf_contexts::SECONDARY, {session_a.bytes(), id}));
}

TEST(Handshake, StaticKeypairIsRandomWithItsPublicHalf) {
  const StaticKeypair first = generate_static_keypair();
  const StaticKeypair second = generate_static_keypair();
  EXPECT_EQ(first.public_key, crypto::x25519_base(first.secret));
  EXPECT_FALSE(first.secret == second.secret);
}

}  // namespace
}  // namespace qv::proto
