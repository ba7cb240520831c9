#include <fmt/format.h>
#include <gtest/gtest.h>

#include <system_error>

#include "platform/system_error_text.hpp"
#include "proto/handshake_error.hpp"
#include "proto/packet_error.hpp"
#include "proto/tunnel_error.hpp"

namespace qv::proto {
namespace {

TEST(ErrorMessages, AreTheFixedTexts) {
  const PacketError auth{PacketError::AuthenticationFailed{}};
  const PacketError magic{PacketError::InvalidMagic{0xABCD}};
  const HandshakeError flags{HandshakeError::InvalidFlags{0x0020, 0x0010}};
  const std::pair<std::string, std::string> cases[] = {
      {PacketError{PacketError::BufferTooShort{3}}.message(),
       "Packet buffer too short: expected at least 48 bytes, got 3"},
      {PacketError{PacketError::BufferTooLarge{1503}}.message(),
       "Packet buffer too large: exceeds 1500 bytes, got 1503"},
      {magic.message(), "Invalid protocol magic: expected 0x5156, got 0xABCD"},
      {PacketError{PacketError::InvalidPayloadLength{49, 48}}.message(), "Invalid payload length: expected 49, got 48"},
      {auth.message(), "Authentication failed: invalid MAC tag (possible spoofing or corruption)"},
      {HandshakeError{HandshakeError::Packet{magic}}.message(),
       "Protocol error: Invalid protocol magic: expected 0x5156, got 0xABCD"},
      {HandshakeError{HandshakeError::InvalidPayloadSize{48, 47}}.message(),
       "Handshake payload invalid size: expected 48, got 47"},
      {flags.message(), "Invalid handshake packet flags: expected 0x0020, got 0x0010"},
      {HandshakeError{HandshakeError::SessionIdMismatch{4294967295u, 7}}.message(),
       "Handshake session ID mismatch: expected 4294967295, got 7"},
      {HandshakeError{HandshakeError::AuthenticationFailed{}}.message(),
       "Handshake authentication tag verification failed"},
      {HandshakeError{HandshakeError::NonceMismatch{}}.message(),
       "Handshake nonce mismatch: replay or desynchronization detected"},
      {HandshakeError{HandshakeError::BufferTooShort{96, 95}}.message(),
       "Buffer too short: expected at least 96 bytes, got 95"},
      {TunnelError{TunnelError::Protocol{auth}}.message(),
       "Protocol error: Authentication failed: invalid MAC tag (possible spoofing or corruption)"},
      {TunnelError{TunnelError::Handshake{flags}}.message(),
       "Handshake error: Invalid handshake packet flags: expected 0x0020, got 0x0010"},
      {TunnelError{TunnelError::HandshakeTimeout{}}.message(), "Handshake timed out waiting for relay response"},
      {fmt::format("{}", auth), auth.message()},
  };
  for (const auto& [actual, expected] : cases) {
    EXPECT_EQ(actual, expected);
  }
}

TEST(ErrorMessages, IoErrorCarriesTheSystemTextAndCode) {
  const std::error_code code(22, std::system_category());
  const TunnelError error{TunnelError::Io{code}};
  EXPECT_EQ(error.message(), fmt::format("I/O error: {} (os error 22)", platform::system_error_text(22)));
}

}  // namespace
}  // namespace qv::proto
