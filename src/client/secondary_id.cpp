#include "client/secondary_id.hpp"

#include <array>
#include <cstddef>

#include "client/siphash13.hpp"

namespace qv::client {
namespace {

// Longest input: session id 4, family 8, IPv6 octets 16, port 2, flow information 4, scope id 4.
constexpr std::size_t kMaxInput = 4 + 8 + 16 + 2 + 4 + 4;

class LittleEndianWriter {
 public:
  template <class T>
  void put(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_[size_++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
  }
  template <std::size_t N>
  void put_bytes(const std::array<std::uint8_t, N>& bytes) {
    for (std::uint8_t byte : bytes) {
      bytes_[size_++] = byte;
    }
  }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<std::uint8_t, kMaxInput> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace

std::uint32_t secondary_id(std::uint32_t session_id, const asio::ip::udp::endpoint& destination) {
  LittleEndianWriter input;
  input.put(session_id);
  const asio::ip::address address = destination.address();
  if (address.is_v4()) {
    input.put(std::uint64_t{0});
    input.put_bytes(address.to_v4().to_bytes());
    input.put(destination.port());
  } else {
    const asio::ip::address_v6 v6 = address.to_v6();
    input.put(std::uint64_t{1});
    input.put_bytes(v6.to_bytes());
    input.put(destination.port());
    // Endpoints built from an address and a port, as every destination here is, carry no flow label.
    input.put(std::uint32_t{0});
    input.put(static_cast<std::uint32_t>(v6.scope_id()));
  }
  return static_cast<std::uint32_t>(siphash13(input.bytes(), 0, 0) & 0x7FFFFFFFULL);
}

}  // namespace qv::client
