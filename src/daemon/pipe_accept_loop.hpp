#pragma once
// The pipe server's accept loop: one listening instance at a time; each connected instance goes to a
// connection task of its own, and the next instance is made before that, so there is never a moment
// without one in which another process could put up an instance of the pipe's name.

#include <functional>

#include <asio/awaitable.hpp>

#include "platform/local_pipe_server.hpp"

namespace qv::daemon {

// Starts the connection task of one connected instance; the task handle is not kept.
using SpawnConnection = std::function<void(platform::ConnectedPipe)>;

// Never returns. Failures only feed its retry loops: the next instance every 100 ms, a replacement for an
// instance whose wait failed every 50 ms.
asio::awaitable<void> accept_pipe_clients(platform::LocalPipeServer& server, platform::PipeInstance first,
                                          SpawnConnection spawn_connection);

}  // namespace qv::daemon
