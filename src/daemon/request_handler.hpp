#pragma once
// Turns one request read from the pipe, or its parse error, into one reply: where the daemon's subsystems
// are switched on and off.

#include <memory>

#include <asio/awaitable.hpp>

#include "daemon/daemon_state.hpp"
#include "daemon/ipc_response.hpp"
#include "daemon/ipc_session.hpp"

namespace qv::daemon {

// The reply is built once the request's work is done: is_root from a fresh elevation test, dns_active and
// optimization_active as they are then.
asio::awaitable<IpcResponse> handle_ipc_request(std::shared_ptr<DaemonState> state, ParsedRequest request);

}  // namespace qv::daemon
