#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "common/result.hpp"  // lets fmt print the error through message()
#include "proto/handshake_error.hpp"
#include "proto/packet_error.hpp"

namespace qv::proto {

// Failure of the tunnel client's operations (dispatch, handshake on both routes).
struct TunnelError {
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  struct Protocol {
    PacketError error;
    bool operator==(const Protocol&) const = default;
  };
  struct Handshake {
    HandshakeError error;
    bool operator==(const Handshake&) const = default;
  };
  struct HandshakeTimeout {
    bool operator==(const HandshakeTimeout&) const = default;
  };

  using Kind = std::variant<Io, Protocol, Handshake, HandshakeTimeout>;
  Kind kind;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(kind);
  }

  using formatted_by_message = void;

  std::string message() const;
  bool operator==(const TunnelError&) const = default;
};

}  // namespace qv::proto
