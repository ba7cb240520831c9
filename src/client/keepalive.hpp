#pragma once
// Keeps both relay paths alive and measured while the tunnel runs: a heartbeat on each route every
// interval, the redundancy policy tick, a re-handshake after relay silence and an egress re-check after a
// minute without game traffic.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "client/multipath_client.hpp"
#include "proto/secret_key.hpp"

namespace qv::client {

// Never returns by itself; the tunnel task aborts it. Without a relay key it only sends heartbeats and
// ticks the policy.
asio::awaitable<void> keepalive_loop(std::shared_ptr<MultipathClient> client, std::optional<proto::Key> relay_key,
                                     std::chrono::nanoseconds heartbeat_interval,
                                     std::chrono::nanoseconds silence_limit);

}  // namespace qv::client
