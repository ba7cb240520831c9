#pragma once
// How the readers of the route sockets (the return path's receive loops, the daemon's data path) take what
// a receive gave them.

#include <cstddef>
#include <system_error>

#include <asio/error.hpp>

#include "proto/packet.hpp"

namespace qv::client {

// A receive that has nothing to handle and is no failure either: an ICMP port-unreachable for an earlier
// send (Windows) or a datagram longer than a packet.
inline bool nothing_to_handle(const std::error_code& ec, std::size_t length) {
  return ec == asio::error::connection_reset || ec == asio::error::message_size || length > proto::MAX_PACKET;
}

}  // namespace qv::client
