/*
 * Sets the options that let sockets share or reclaim a port, each of which has to be in place
 * before the socket is bound.
 */
#include "platform/socket_sharing.hpp"

#include <sys/socket.h>

#include <asio/detail/socket_option.hpp>

namespace qv::platform {

bool udp_port_sharing_supported() {
#ifdef __linux__
  return true;
#else
  return false;  // other systems' SO_REUSEPORT does not spread datagrams over the sockets
#endif
}

std::error_code share_udp_port(asio::ip::udp::socket& socket) {
#ifdef __linux__
  asio::error_code error;
  // Linux wants this option on each socket bound to the port, the first one included, or a later
  // bind fails.
  socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), error);
  return error;
#else
  (void)socket;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

std::error_code allow_listener_rebind(asio::ip::tcp::acceptor& acceptor) {
  asio::error_code error;
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  return error;
}

}  // namespace qv::platform
