/*
 * Turns a handshake failure into one line of text: message() visits the variant with Render.
 * Render needs an overload for each alternative, so a kind added to the variant does not compile
 * until it has a text here.
 */
#include "proto/handshake_error.hpp"

#include <fmt/format.h>

namespace qv::proto {
namespace {

struct Render {
  std::string operator()(const HandshakeError::Packet& e) const {
    // The codec's own text follows the prefix, so the cause found by parse_header is kept.
    return fmt::format("Protocol error: {}", e.error.message());
  }
  std::string operator()(const HandshakeError::InvalidPayloadSize& e) const {
    return fmt::format("Handshake payload invalid size: expected {}, got {}", e.expected, e.got);
  }
  std::string operator()(const HandshakeError::InvalidFlags& e) const {
    // Zero-padded to four hex digits: the response flag prints as 0x0020.
    return fmt::format("Invalid handshake packet flags: expected 0x{:04X}, got 0x{:04X}", e.expected, e.got);
  }
  std::string operator()(const HandshakeError::SessionIdMismatch& e) const {
    return fmt::format("Handshake session ID mismatch: expected {}, got {}", e.expected, e.got);
  }
  std::string operator()(const HandshakeError::AuthenticationFailed&) const {
    return "Handshake authentication tag verification failed";
  }
  std::string operator()(const HandshakeError::NonceMismatch&) const {
    return "Handshake nonce mismatch: replay or desynchronization detected";
  }
  std::string operator()(const HandshakeError::BufferTooShort& e) const {
    return fmt::format("Buffer too short: expected at least {} bytes, got {}", e.expected, e.got);
  }
};

}  // namespace

std::string HandshakeError::message() const { return std::visit(Render{}, kind); }

}  // namespace qv::proto
