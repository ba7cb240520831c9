// Feeds arbitrary packets to the interceptor's classifier. An accepted datagram's payload lies inside the
// packet, and the reply built for it reads back as a datagram with the endpoints swapped and the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "client/captured_packet.hpp"
#include "client/ipv4_udp_packet.hpp"

using namespace qv::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const CapturedPacket captured = classify_captured_packet(packet);
  const auto* udp = std::get_if<CapturedUdp>(&captured);
  if (!udp || udp->payload.size() > kMaxIpv4UdpPayload)
    return 0;
  if (udp->payload.data() < data || udp->payload.data() + udp->payload.size() > data + size)
    std::abort();
  std::vector<std::uint8_t> reply(kIpv4UdpHeaders + udp->payload.size());
  build_ipv4_udp_packet(reply, udp->payload, udp->remote, udp->local);
  const CapturedPacket again = classify_captured_packet(reply);
  const auto* back = std::get_if<CapturedUdp>(&again);
  if (!back || !(back->local == udp->remote) || !(back->remote == udp->local) ||
      !std::equal(back->payload.begin(), back->payload.end(), udp->payload.begin(), udp->payload.end()))
    std::abort();
  return 0;
}
