#pragma once
// How listening sockets share their address and port, which differs by system.

#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace qv::platform {

// Whether several UDP sockets of this process can be bound to one address and port with the system
// spreading the datagrams of different senders over them (Linux SO_REUSEPORT). Where it cannot, one
// socket serves the port.
bool udp_port_sharing_supported();

// Asks for that sharing on an open, unbound socket; an error where it is not supported.
std::error_code share_udp_port(asio::ip::udp::socket& socket);

// Lets a TCP listener bind an address and port again while connections of an earlier listener on it are
// still closing (SO_REUSEADDR on posix). Windows binds such a port anyway, and its SO_REUSEADDR would let
// another program take a port in use, so there nothing is changed.
std::error_code allow_listener_rebind(asio::ip::tcp::acceptor& acceptor);

}  // namespace qv::platform
