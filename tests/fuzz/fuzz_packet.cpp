// Relay packets come from the network: opening and parsing must survive any datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/packet.hpp"

namespace {

const qv::proto::Key KEY{0x6b, 0x65, 0x79};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::proto;
  const std::span<const std::uint8_t> datagram(data, size);

  const auto header = parse_header(datagram);
  const auto opened = open_packet(KEY, datagram);
  if (opened.has_value()) {
    // Only an exactly sized packet with our tag opens, and the view stays inside the datagram.
    if (!header.has_value() || opened->payload.size() != opened->header.payload_len ||
        opened->payload.data() != data + PACKET_OVERHEAD || size != PACKET_OVERHEAD + opened->payload.size()) {
      std::abort();
    }
  }
  (void)read_u64_pair(datagram);

  // Whatever fits as a payload seals and opens back to itself.
  std::uint8_t packet[MAX_PACKET];
  const auto sealed = seal_packet(KEY, 7, size, 0, FLAG_DATA, Ipv4Endpoint{{1, 2, 3, 4}, 5}, datagram, packet);
  if (sealed.has_value() != (size <= MAX_PAYLOAD))
    std::abort();
  if (sealed.has_value()) {
    const auto reopened = open_packet(KEY, std::span<const std::uint8_t>(packet, *sealed));
    if (!reopened.has_value() || !std::equal(reopened->payload.begin(), reopened->payload.end(), data)) {
      std::abort();
    }
    std::uint8_t frame[MAX_FORWARD_FRAME];
    if (!write_forward_frame(std::span<const std::uint8_t>(packet, *sealed), frame).has_value())
      std::abort();
  }
  return 0;
}
