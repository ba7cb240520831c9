#include "proto/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string>

#include "blake3.h"

namespace qv::proto::crypto {
namespace {

// libsodium must be set up once before its random source is used; the setup is thread-safe.
bool sodium_ready() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// BLAKE3 picks its SIMD code at the first hash and caches the choice in a plain global; making that first
// hash once, under a thread-safe static, keeps two threads that hash for the first time from racing on it.
bool blake3_ready() noexcept {
  static const bool ready = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
  }();
  return ready;
}

// A BLAKE3 hasher that wipes the state it used (key words, chunk buffer and the chaining values it
// pushed) when it goes out of scope. Wiping only the used part keeps per-packet tags cheap.
class Hasher {
 public:
  Hasher() { (void)blake3_ready(); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() { sodium_memzero(&state_, used_state_bytes()); }

  blake3_hasher* get() noexcept { return &state_; }

  void update(std::initializer_list<Bytes> parts) noexcept {
    for (const Bytes part : parts) {
      blake3_hasher_update(&state_, part.data(), part.size());
      hashed_ += part.size();
    }
  }

 private:
  std::size_t used_state_bytes() const noexcept {
    // Lazy merging keeps at most one more chaining value than the bits of the chunk count.
    const std::size_t chunks = hashed_ / BLAKE3_CHUNK_LEN + 1;
    const std::size_t stack_entries = std::min<std::size_t>(std::bit_width(chunks) + 1, BLAKE3_MAX_DEPTH + 1);
    return offsetof(blake3_hasher, cv_stack) + stack_entries * BLAKE3_OUT_LEN;
  }

  blake3_hasher state_;
  std::size_t hashed_ = 0;
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out, std::string_view failure_message) {
  if (!sodium_ready()) {
    throw RandomnessError(std::string(failure_message));
  }
  randombytes_buf(out.data(), out.size());
}

void keyed_hash(const Key& key, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) noexcept {
  Hasher hasher;
  blake3_hasher_init_keyed(hasher.get(), key.data());
  hasher.update(parts);
  blake3_hasher_finalize(hasher.get(), out.data(), out.size());
}

SecretKey derive_key(std::string_view context, std::initializer_list<Bytes> material) noexcept {
  Hasher hasher;
  blake3_hasher_init_derive_key_raw(hasher.get(), context.data(), context.size());
  hasher.update(material);
  SecretKey key;
  blake3_hasher_finalize(hasher.get(), key.mutable_bytes().data(), key.bytes().size());
  return key;
}

Key x25519_base(const SecretKey& secret) noexcept {
  // sodium_init picks the scalar-multiplication code; running it first keeps a concurrent first use race-free.
  (void)sodium_ready();
  Key public_key{};
  crypto_scalarmult_curve25519_base(public_key.data(), secret.bytes().data());
  return public_key;
}

std::optional<SecretKey> x25519(const SecretKey& secret, const Key& peer_public) noexcept {
  (void)sodium_ready();
  SecretKey shared;
  // libsodium refuses (returns -1 for) an all-zero result, i.e. a zero or low-order peer point.
  if (crypto_scalarmult_curve25519(shared.mutable_bytes().data(), secret.bytes().data(), peer_public.data()) != 0) {
    return std::nullopt;
  }
  return shared;
}

bool tags_equal(std::span<const std::uint8_t, 16> a, std::span<const std::uint8_t, 16> b) noexcept {
  return crypto_verify_16(a.data(), b.data()) == 0;
}

bool keys_equal(const Key& a, const Key& b) noexcept { return crypto_verify_32(a.data(), b.data()) == 0; }

void wipe(std::span<std::uint8_t> bytes) noexcept { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace qv::proto::crypto
