/*
 * Turns netstat text into one process's UDP destinations and the PC's TCP peers; the table source
 * is a callable, so the readers don't depend on how the text is obtained.
 */
#include "desktop/destination_sampling.hpp"

#include <algorithm>

namespace qv::desktop {

NetstatSource system_netstat(std::shared_ptr<const platform::ProcessRunner> runner) {
  if (!runner) {
    runner = platform::system_process_runner();
  }
  // The lambda shares ownership of the runner, so the source stays usable after the caller drops
  // its own pointer.
  return [runner](platform::NetstatProtocol protocol) { return platform::netstat_table(protocol, *runner); };
}

UdpDestinations sample_game_destinations(const NetstatSource& netstat, std::uint32_t pid) {
  const auto udp = netstat(platform::NetstatProtocol::Udp);
  if (!udp) {
    return {};
  }
  auto found = parse_netstat_udp(*udp, pid);
  // A TCP table that cannot be had removes nothing: the UDP addresses are then returned
  // unfiltered.
  if (const auto tcp = netstat(platform::NetstatProtocol::Tcp)) {
    const auto peers = parse_netstat_tcp_peers(*tcp);
    std::erase_if(found.addresses,
                  [&](const auto& address) { return std::find(peers.begin(), peers.end(), address) != peers.end(); });
  }
  return found;
}

std::vector<asio::ip::address_v4> tcp_public_peers(const NetstatSource& netstat) {
  const auto tcp = netstat(platform::NetstatProtocol::Tcp);
  return tcp ? parse_netstat_tcp_peers(*tcp) : std::vector<asio::ip::address_v4>{};
}

}  // namespace qv::desktop
