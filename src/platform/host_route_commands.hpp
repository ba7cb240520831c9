#pragma once
// The outside commands behind one host route (a route for a single address) through the tunnel adapter,
// as this system writes them: `route` and PowerShell on Windows, `ip route` on Linux. Every command is an
// argument vector for a ProcessRunner, started without a console window.

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "platform/process_runner.hpp"

namespace qv::platform {

// Deletes the route for exactly this address through the adapter (on Linux only that one: a route another
// program made for the address on another device stays); its outcome is not looked at.
ProcessRequest delete_host_route_command(const asio::ip::address_v4& address, std::string_view adapter_name);

// The command that prints the adapter's interface index (decimal text), when the add command needs the
// index and it is not known yet; none where the route names the adapter itself (Linux).
std::optional<ProcessRequest> adapter_index_query_command(std::string_view adapter_name);

// Adds the route through `gateway` (the adapter's own address) on `adapter_name`; `if_index` 0 when unknown.
ProcessRequest add_host_route_command(const asio::ip::address_v4& address, const asio::ip::address_v4& gateway,
                                      std::string_view adapter_name, std::uint32_t if_index);

}  // namespace qv::platform
