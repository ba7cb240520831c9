#pragma once
// Readers of Windows' `netstat -a -n -o -p UDP|TCP` tables (the Linux stand-in produces the same form).
// Malformed lines are skipped one by one; results keep the order of first sight, without repetitions.

#include <cstdint>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace qv::desktop {

struct UdpDestinations {
  std::vector<asio::ip::address_v4> addresses;  // remote addresses other than 0.0.0.0 and 127.0.0.0/8
  std::vector<std::uint16_t> ports;             // local ports
  bool operator==(const UdpDestinations&) const = default;
};

// The UDP rows of process `pid`.
UdpDestinations parse_netstat_udp(std::string_view text, std::uint32_t pid);

// The public remote addresses of every TCP row, whatever its state and process.
std::vector<asio::ip::address_v4> parse_netstat_tcp_peers(std::string_view text);

}  // namespace qv::desktop
