#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "proto/handshake_error.hpp"
#include "proto/secret_key.hpp"
#include "proto/tunnel_error.hpp"

// One-round-trip handshake on X25519 and BLAKE3: the init carries a fresh ephemeral public key and a nonce,
// tagged with a key only a holder of the relays' static secret can derive; the response carries the relay's
// ephemeral key and the echoed nonce, tagged with the resulting session key.
namespace qv::proto {

inline constexpr std::size_t HANDSHAKE_PAYLOAD_SIZE = 48;
inline constexpr std::size_t HANDSHAKE_PACKET_SIZE = 96;
inline constexpr std::size_t HANDSHAKE_NONCE_SIZE = 16;

using Nonce = std::array<std::uint8_t, HANDSHAKE_NONCE_SIZE>;

// Kept by the caller from the init until a response has been verified. The secrets wipe themselves.
struct HandshakeState {
  SecretKey ephemeral_secret;
  SecretKey es_shared;  // X25519(ephemeral_secret, relay static public key)
  Nonce nonce{};
  std::uint32_t session_id = 0;
};

struct HandshakeInit {
  HandshakeState state;
  std::size_t length = 0;  // always HANDSHAKE_PACKET_SIZE
};

struct StaticKeypair {
  SecretKey secret;
  Key public_key{};
};

// Writes the 96-byte init packet into `out`. Fails with BufferTooShort (before drawing randomness) when
// `out` is too small, and with AuthenticationFailed, writing nothing, when the relay key is zero or of low
// order. Throws crypto::RandomnessError when the system random source is unusable.
qv::Result<HandshakeInit, HandshakeError> handshake_init(const Key& relay_static_public, std::uint32_t session_id,
                                                         std::span<std::uint8_t> out);

// Verifies a relay's response against `state` (only read, so both relays' responses can be finished) and
// returns the session key. A low-order relay ephemeral key fails with AuthenticationFailed.
qv::Result<SecretKey, HandshakeError> handshake_finish(const HandshakeState& state,
                                                       std::span<const std::uint8_t> response);

// The key of a secondary session: derived from the main session key and the secondary id.
SecretKey derive_secondary_key(const Key& session_key, std::uint32_t secondary_id) noexcept;

// 32 random bytes and their X25519 public key. Throws crypto::RandomnessError on a failed random source.
StaticKeypair generate_static_keypair();

}  // namespace qv::proto
