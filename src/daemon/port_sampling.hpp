#pragma once
// SAMPLE_PORTS: the game-address sampler on the blocking pool.

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "daemon/daemon_state.hpp"

namespace qv::daemon {

// The sampled addresses, busiest first; empty when the sampling job fails (and always on Linux, which has
// no packet monitor).
asio::awaitable<std::vector<asio::ip::address_v4>> sample_ports(std::shared_ptr<DaemonState> state,
                                                                std::vector<std::uint16_t> ports);

}  // namespace qv::daemon
