#pragma once
// Which remote addresses and local UDP ports a game process uses, and which public addresses the PC talks
// to over TCP (kept out of a game's destinations and out of its routes), from the netstat tables.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/netstat_parsers.hpp"
#include "platform/netstat_table.hpp"

namespace qv::desktop {

// The table text, or nothing when it cannot be had (an empty table for the readers).
using NetstatSource = std::function<std::optional<std::string>(platform::NetstatProtocol)>;

NetstatSource system_netstat(std::shared_ptr<const platform::ProcessRunner> runner = nullptr);

// The game's usable remote addresses without the TCP peers, and its local UDP ports.
UdpDestinations sample_game_destinations(const NetstatSource& netstat, std::uint32_t pid);

std::vector<asio::ip::address_v4> tcp_public_peers(const NetstatSource& netstat);

}  // namespace qv::desktop
