#pragma once
// The interface's TCP listener, bound so that a second listener on the same port fails with "address in
// use" on both systems, which the desktop program takes as another instance running.

#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "common/result.hpp"

namespace qv::platform {

inline constexpr int kListenBacklog = 128;

// Linux: SO_REUSEADDR, so a port whose last connection sits in TIME_WAIT after a restart is claimed at
// once instead of looking like a running instance; a listening socket still keeps others out.
// Windows: no reuse option, since there SO_REUSEADDR would let a second listener share the port.
Result<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                   const asio::ip::tcp::endpoint& endpoint);

}  // namespace qv::platform
