#pragma once

#include <array>
#include <cstdint>

namespace qv::proto {

// 32 bytes of key material as it travels on the wire or in configuration (public keys, raw bytes).
using Key = std::array<std::uint8_t, 32>;

// A 32-byte secret (session key, X25519 secret or shared value) that is overwritten with zeros whenever a
// copy of it is released, so no stale key bytes linger in freed memory. It is never formatted or logged.
class SecretKey {
 public:
  SecretKey() noexcept = default;
  explicit SecretKey(const Key& bytes) noexcept : bytes_(bytes) {}
  SecretKey(const SecretKey& other) noexcept = default;
  SecretKey& operator=(const SecretKey& other) noexcept = default;
  ~SecretKey();

  const Key& bytes() const noexcept { return bytes_; }
  Key& mutable_bytes() noexcept { return bytes_; }

  // Constant-time comparison, so tests and callers never leak key bytes through timing.
  friend bool operator==(const SecretKey& a, const SecretKey& b) noexcept;

 private:
  Key bytes_{};
};

}  // namespace qv::proto
