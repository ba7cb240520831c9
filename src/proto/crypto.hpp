#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "proto/secret_key.hpp"

// Thin wrappers over BLAKE3 (keyed hash, key derivation) and libsodium (X25519, system randomness).
namespace qv::proto::crypto {

using Bytes = std::span<const std::uint8_t>;

// The system random source failed; the task that asked for randomness cannot go on.
class RandomnessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view RANDOM_FAILED_EPHEMERAL = "Failed to get system randomness for ephemeral key";
inline constexpr std::string_view RANDOM_FAILED_NONCE = "Failed to get system randomness for nonce";
inline constexpr std::string_view RANDOM_FAILED_SERVER_KEY = "Failed to get system randomness for server key";

// Fills `out` from the system random source; throws RandomnessError carrying `failure_message` when the
// source cannot be set up.
void random_bytes(std::span<std::uint8_t> out, std::string_view failure_message);

// BLAKE3 keyed hash of the concatenated `parts`; writes out.size() bytes (any length, e.g. a 16-byte tag).
void keyed_hash(const Key& key, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) noexcept;

// BLAKE3 key derivation: `context` in the context mode, the concatenated `material` parts in the material
// mode.
SecretKey derive_key(std::string_view context, std::initializer_list<Bytes> material) noexcept;

// X25519 of `secret` and the base point: the public key of `secret`.
Key x25519_base(const SecretKey& secret) noexcept;

// X25519 of `secret` and `peer_public`; nothing when the result is all zero (a zero or low-order peer key),
// which would make the derived keys predictable.
std::optional<SecretKey> x25519(const SecretKey& secret, const Key& peer_public) noexcept;

// Compares two 16-byte tags in constant time (all 16 bytes, no early exit).
bool tags_equal(std::span<const std::uint8_t, 16> a, std::span<const std::uint8_t, 16> b) noexcept;

// Compares two 32-byte keys in constant time.
bool keys_equal(const Key& a, const Key& b) noexcept;

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace qv::proto::crypto
