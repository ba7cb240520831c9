/*
 * Runs the client side of a one-round-trip key exchange and derives keys from its result.
 * handshake_init draws an ephemeral secret and a nonce, seals the public half and the nonce into a
 * packet, and returns both in a HandshakeState. The caller passes that same state to
 * handshake_finish, which checks the response step by step, ending with its tag, and only then
 * hands out the session key. Secondary keys are later derived from that session key. No state
 * lives here between calls.
 */
#include "proto/handshake.hpp"

#include <chrono>
#include <optional>

#include "proto/byte_order.hpp"
#include "proto/crypto.hpp"
#include "proto/kdf_contexts.hpp"
#include "proto/packet.hpp"

namespace qv::proto {
namespace {

// The 32-byte public key fills bytes 0 to 31 and the 16-byte nonce bytes 32 to 47, in both the
// init and the response.
constexpr std::size_t EPHEMERAL_AT = 0;  // inside the handshake payload
constexpr std::size_t NONCE_AT = 32;

HandshakeError handshake_error(HandshakeError::Kind kind) { return HandshakeError{kind}; }

// Microseconds since the Unix epoch on the plain system clock; 0 before 1970.
std::uint64_t system_now_us() noexcept {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the unsigned cast alone would turn into
  // a huge time.
  return since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
}

}  // namespace

qv::Result<HandshakeInit, HandshakeError> handshake_init(const Key& relay_static_public, std::uint32_t session_id,
                                                         std::span<std::uint8_t> out) {
  if (out.size() < HANDSHAKE_PACKET_SIZE) {
    return qv::err(handshake_error(HandshakeError::BufferTooShort{HANDSHAKE_PACKET_SIZE, out.size()}));
  }
  HandshakeState state;
  state.session_id = session_id;
  crypto::random_bytes(state.ephemeral_secret.mutable_bytes(), crypto::RANDOM_FAILED_EPHEMERAL);
  std::optional<SecretKey> es_shared = crypto::x25519(state.ephemeral_secret, relay_static_public);
  if (!es_shared) {
    // A zero or low-order relay key would make the init key predictable to anyone.
    return qv::err(handshake_error(HandshakeError::AuthenticationFailed{}));
  }
  state.es_shared = *es_shared;
  // The relay can derive this same key from its static secret and the ephemeral public key, which
  // travels in clear in the payload.
  const SecretKey init_auth_key = crypto::derive_key(kdf_contexts::INIT_AUTH, {state.es_shared.bytes()});
  crypto::random_bytes(state.nonce, crypto::RANDOM_FAILED_NONCE);

  std::array<std::uint8_t, HANDSHAKE_PAYLOAD_SIZE> payload{};
  const Key ephemeral_public = crypto::x25519_base(state.ephemeral_secret);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), payload.begin() + EPHEMERAL_AT);
  std::copy(state.nonce.begin(), state.nonce.end(), payload.begin() + NONCE_AT);
  // Sequence number 0 and an empty endpoint leave the seq, address and port fields zero.
  const auto sealed =
      seal_packet(init_auth_key.bytes(), session_id, 0, system_now_us(), FLAG_HANDSHAKE_INIT, Endpoint{}, payload, out);
  // Cannot fail: the payload is 48 bytes and `out` holds 96.
  return HandshakeInit{std::move(state), *sealed};
}

qv::Result<SecretKey, HandshakeError> handshake_finish(const HandshakeState& state,
                                                       std::span<const std::uint8_t> response) {
  if (response.size() < HANDSHAKE_PACKET_SIZE) {
    return qv::err(handshake_error(HandshakeError::BufferTooShort{HANDSHAKE_PACKET_SIZE, response.size()}));
  }
  // Bytes after the 96th are not part of the response.
  const std::span<const std::uint8_t> packet = response.first(HANDSHAKE_PACKET_SIZE);
  // The tag cannot be checked yet: its key depends on the relay's ephemeral key inside this very
  // packet. Until the tag comparison at the end, every field read is unverified.
  auto parsed = parse_header(packet);
  if (!parsed) {
    return qv::err(handshake_error(HandshakeError::Packet{parsed.error()}));
  }
  const PacketHeader& header = *parsed;
  if ((header.flags & FLAG_HANDSHAKE_RESPONSE) == 0) {
    return qv::err(handshake_error(HandshakeError::InvalidFlags{FLAG_HANDSHAKE_RESPONSE, header.flags}));
  }
  if (header.session_id != state.session_id) {
    return qv::err(handshake_error(HandshakeError::SessionIdMismatch{state.session_id, header.session_id}));
  }
  // The size test only shows that 96 bytes arrived; this one makes the length field agree with the
  // 48-byte view taken next.
  if (header.payload_len != HANDSHAKE_PAYLOAD_SIZE) {
    return qv::err(handshake_error(HandshakeError::InvalidPayloadSize{HANDSHAKE_PAYLOAD_SIZE, header.payload_len}));
  }
  const std::span<const std::uint8_t> payload = packet.subspan(PACKET_OVERHEAD, HANDSHAKE_PAYLOAD_SIZE);
  // The echo ties the response to this state, so an answer to an earlier init stops here, before
  // any X25519 work.
  if (!crypto::tags_equal(payload.subspan<NONCE_AT, HANDSHAKE_NONCE_SIZE>(), state.nonce)) {
    return qv::err(handshake_error(HandshakeError::NonceMismatch{}));
  }
  Key relay_ephemeral{};
  std::copy_n(payload.begin() + EPHEMERAL_AT, relay_ephemeral.size(), relay_ephemeral.begin());
  const std::optional<SecretKey> ee = crypto::x25519(state.ephemeral_secret, relay_ephemeral);
  if (!ee) {
    // A low-order relay ephemeral key would leave the session key to the static part alone.
    return qv::err(handshake_error(HandshakeError::AuthenticationFailed{}));
  }
  // The order of the inputs is part of the derivation: the relay must also feed the static result
  // first and the ephemeral one second.
  SecretKey session_key = crypto::derive_key(kdf_contexts::SESSION, {state.es_shared.bytes(), ee->bytes()});
  Tag expected{};
  // Hashes bytes 0 to 31 and 48 to 95, leaving out the tag itself. A match shows that the relay
  // reached the same session key, which takes its static secret.
  crypto::keyed_hash(session_key.bytes(), {packet.first(HEADER_SIZE), payload}, expected);
  if (!crypto::tags_equal(expected, packet.subspan<HEADER_SIZE, TAG_SIZE>())) {
    return qv::err(handshake_error(HandshakeError::AuthenticationFailed{}));
  }
  return session_key;
}

SecretKey derive_secondary_key(const Key& session_key, std::uint32_t secondary_id) noexcept {
  std::array<std::uint8_t, 4> id{};
  // Big-endian on every host, so id 1 is hashed as 00 00 00 01 and both ends derive the same key.
  be::store(id.data(), secondary_id);
  return crypto::derive_key(kdf_contexts::SECONDARY, {session_key, id});
}

StaticKeypair generate_static_keypair() {
  StaticKeypair pair;
  crypto::random_bytes(pair.secret.mutable_bytes(), crypto::RANDOM_FAILED_SERVER_KEY);
  pair.public_key = crypto::x25519_base(pair.secret);
  return pair;
}

}  // namespace qv::proto
