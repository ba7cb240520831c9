#pragma once
// Sending one caught game datagram through the tunnel, and the single send to a relay that dispatch and
// the keepalive loop share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "client/multipath_client.hpp"
#include "client/route.hpp"
#include "common/result.hpp"
#include "proto/tunnel_error.hpp"

namespace qv::client {

// Seals `payload` for `destination` (main session for the first destination ever seen, an announced
// secondary session for any other), adds parity when the policy asks for FEC, and sends on the primary
// route or on both. Returns the data packet's sequence number; fails with Protocol, sending nothing, when
// a packet cannot be sealed. Send failures are logged, not returned. Runs synchronously on the caller's
// thread: UDP sends complete without waiting on the network, and this keeps the per-packet path free of
// task and timer allocations.
qv::Result<std::uint64_t, proto::TunnelError> dispatch_packet(MultipathClient& client,
                                                              const std::optional<UdpEndpoint>& destination,
                                                              std::span<const std::uint8_t> payload);

// Sends `datagram` to the relay of `route`, wrapped in a forward frame when the two routes name different
// relays and `route` is not the egress route. Returns the number of bytes sent.
qv::Result<std::size_t, std::error_code> send_to_relay(MultipathClient& client, Route route,
                                                       std::span<const std::uint8_t> datagram);

}  // namespace qv::client
