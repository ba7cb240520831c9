#pragma once
// PROVISIONAL stand-ins for the interception branch's tunnel start, switch-off, route sync and sampler,
// with the signatures of its notes, until they land.

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "common/async/stop_signal.hpp"
#include "daemon/daemon_state.hpp"

namespace qv::daemon {

std::uint64_t launch_tunnel(const std::shared_ptr<DaemonState>& state, async::StopReceiver stop);
asio::awaitable<void> disable_optimization(std::shared_ptr<DaemonState> state);
asio::awaitable<void> sync_routes(std::shared_ptr<DaemonState> state, std::vector<asio::ip::address_v4> requested);
asio::awaitable<std::vector<asio::ip::address_v4>> sample_ports(std::shared_ptr<DaemonState> state,
                                                                std::vector<std::uint16_t> ports);

}  // namespace qv::daemon
