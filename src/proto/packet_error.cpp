/*
 * Renders packet codec failures as text by visiting the variant with one Render overload per
 * alternative. The limits come from the constants in packet.hpp, the other numbers from the error
 * itself.
 */
#include "proto/packet_error.hpp"

#include <fmt/format.h>

#include "proto/packet.hpp"

namespace qv::proto {
namespace {

struct Render {
  std::string operator()(const PacketError::BufferTooShort& e) const {
    return fmt::format("Packet buffer too short: expected at least {} bytes, got {}", PACKET_OVERHEAD, e.got);
  }
  std::string operator()(const PacketError::BufferTooLarge& e) const {
    // `got` counts the overhead: sealing a 1453-byte payload reports 1501.
    return fmt::format("Packet buffer too large: exceeds {} bytes, got {}", MAX_PACKET, e.got);
  }
  std::string operator()(const PacketError::InvalidMagic& e) const {
    return fmt::format("Invalid protocol magic: expected 0x{:04X}, got 0x{:04X}", PACKET_MAGIC, e.got);
  }
  std::string operator()(const PacketError::InvalidPayloadLength& e) const {
    // Both numbers are whole datagram lengths: a length field of 100 in a 150-byte datagram prints
    // 148 and 150.
    return fmt::format("Invalid payload length: expected {}, got {}", e.expected, e.got);
  }
  std::string operator()(const PacketError::AuthenticationFailed&) const {
    return "Authentication failed: invalid MAC tag (possible spoofing or corruption)";
  }
};

}  // namespace

std::string PacketError::message() const { return std::visit(Render{}, kind); }

}  // namespace qv::proto
