/*
 * Gives the handshake functions a single error type: a variant whose alternatives carry the values
 * that explain the failure. Callers test for a kind with is<T>() and get the text from message();
 * two errors are equal only if both kind and values match.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "common/result.hpp"  // lets fmt print the error through message()
#include "proto/packet_error.hpp"

namespace qv::proto {

// Failure of the handshake init or of reading a relay's handshake response.
struct HandshakeError {
  struct Packet {
    PacketError error;
    bool operator==(const Packet&) const = default;
  };
  // `got` is the length field of the header, not the number of bytes received.
  struct InvalidPayloadSize {
    std::size_t expected;
    std::size_t got;
    bool operator==(const InvalidPayloadSize&) const = default;
  };
  // `expected` is the one required bit, `got` the whole flags field.
  struct InvalidFlags {
    std::uint16_t expected;
    std::uint16_t got;
    bool operator==(const InvalidFlags&) const = default;
  };
  struct SessionIdMismatch {
    std::uint32_t expected;
    std::uint32_t got;
    bool operator==(const SessionIdMismatch&) const = default;
  };
  // Also returned when X25519 yields no shared secret, so handshake_init can fail with it too.
  struct AuthenticationFailed {
    bool operator==(const AuthenticationFailed&) const = default;
  };
  struct NonceMismatch {
    bool operator==(const NonceMismatch&) const = default;
  };
  struct BufferTooShort {
    std::size_t expected;
    std::size_t got;
    bool operator==(const BufferTooShort&) const = default;
  };

  using Kind = std::variant<Packet, InvalidPayloadSize, InvalidFlags, SessionIdMismatch, AuthenticationFailed,
                            NonceMismatch, BufferTooShort>;
  Kind kind;

  // T must be one of the alternatives of Kind; another type does not compile.
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(kind);
  }

  using formatted_by_message = void;

  std::string message() const;
  bool operator==(const HandshakeError&) const = default;
};

}  // namespace qv::proto
