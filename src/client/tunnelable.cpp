/*
 * Decides whether an IPv4 destination may be tunnelled by testing it against a fixed table of
 * excluded blocks.
 */
#include "client/tunnelable.hpp"

#include <array>
#include <cstdint>

namespace qv::client {
namespace {

struct Block {
  std::uint32_t network;
  int prefix;
};

constexpr std::array<Block, 7> kNotTunnelable{{
    {0x7F000000, 8},   // 127.0.0.0/8
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xE0000000, 4},   // 224.0.0.0/4
}};

}  // namespace

bool is_tunnelable_ipv4(const asio::ip::address_v4& address) {
  const std::uint32_t value = address.to_uint();
  if (value == 0 || value == 0xFFFFFFFF)
    return false;
  for (const Block& block : kNotTunnelable) {
    // Prefix 12 shifts by 20 and gives 0xFFF00000, so 0xAC140101 masks to 0xAC100000 and is
    // refused. A prefix of 0 would shift by 32, which is undefined.
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((value & mask) == block.network)
      return false;
  }
  return true;
}

}  // namespace qv::client
