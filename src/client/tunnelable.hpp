#pragma once

#include <asio/ip/address_v4.hpp>

namespace qv::client {

// Whether a game destination is a public address that may go through the tunnel: not 0.0.0.0 or
// 255.255.255.255, and outside loopback, the private ranges, shared address space (100.64.0.0/10),
// link-local and multicast. The rest of 0.0.0.0/8 and of 240.0.0.0/4 counts as public.
bool is_tunnelable_ipv4(const asio::ip::address_v4& address);

}  // namespace qv::client
