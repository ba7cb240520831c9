#pragma once
// Loss made with nftables in the benchmark's own network namespace. Every rule sits in the input hook, so
// a dropped datagram is lost silently, as on a real path (a drop in the output hook would fail the send).
// Per port, and for each direction apart (to the port and from it), a rule drops a datagram with the
// chance the case asks for; a set of ports with a timeout on each element makes the bursts. Counters in
// front of the drops count what the senders put on the wire, and one in the output hook counts anything
// that leaves through an interface other than lo and the tunnel adapter.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::bench::loss {

struct FilterPorts {
  std::vector<std::uint16_t> tunnel;  // the relays' ports
  std::uint16_t plain = 0;            // the plain echo's port
};

struct WireCount {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // of the IPv4 packets
  std::uint64_t udp_payload_bytes() const { return bytes - packets * 28; }
  WireCount operator-(const WireCount& earlier) const { return {packets - earlier.packets, bytes - earlier.bytes}; }
};

struct WireCounts {
  WireCount tunnel;     // to and from the relays
  WireCount plain;      // to and from the plain echo
  WireCount elsewhere;  // out through any interface but lo and the tunnel adapter
  WireCounts operator-(const WireCounts& earlier) const {
    return {tunnel - earlier.tunnel, plain - earlier.plain, elsewhere - earlier.elsewhere};
  }
};

class PacketFilter {
 public:
  // Installs the table with the counters and, when loss_permille > 0, the random drops.
  static Result<PacketFilter, std::string> install(const FilterPorts& ports, std::uint32_t loss_permille,
                                                   std::string_view adapter_name);

  // Everything to and from these ports is lost for `length` from now.
  Result<void, std::string> burst(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds length) const;
  Result<WireCounts, std::string> counts() const;

  // Removes the table, so that what the run sends to end its peers (an echo's stop datagram) gets through.
  ~PacketFilter();
  PacketFilter(PacketFilter&& other) noexcept : installed_(std::exchange(other.installed_, false)) {}
  PacketFilter& operator=(PacketFilter&&) = delete;

 private:
  PacketFilter() = default;
  bool installed_ = true;
};

}  // namespace qv::bench::loss
