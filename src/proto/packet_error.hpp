#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "common/result.hpp"  // lets fmt print the error through message()

namespace qv::proto {

// Failure of the relay packet codec. The fixed limits in the texts (48, 1500, 0x5156) are the protocol's,
// whichever operation failed.
struct PacketError {
  struct BufferTooShort {
    std::size_t got;
    bool operator==(const BufferTooShort&) const = default;
  };
  struct BufferTooLarge {
    std::size_t got;
    bool operator==(const BufferTooLarge&) const = default;
  };
  struct InvalidMagic {
    std::uint16_t got;
    bool operator==(const InvalidMagic&) const = default;
  };
  struct InvalidPayloadLength {
    std::size_t expected;
    std::size_t got;
    bool operator==(const InvalidPayloadLength&) const = default;
  };
  struct AuthenticationFailed {
    bool operator==(const AuthenticationFailed&) const = default;
  };

  using Kind = std::variant<BufferTooShort, BufferTooLarge, InvalidMagic, InvalidPayloadLength, AuthenticationFailed>;
  Kind kind;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(kind);
  }

  using formatted_by_message = void;

  std::string message() const;
  bool operator==(const PacketError&) const = default;
};

}  // namespace qv::proto
