/*
 * Reports UDP port sharing as unsupported, and lets allow_listener_rebind succeed without touching
 * the acceptor.
 */
#include "platform/socket_sharing.hpp"

namespace qv::platform {

bool udp_port_sharing_supported() { return false; }

std::error_code share_udp_port(asio::ip::udp::socket&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code allow_listener_rebind(asio::ip::tcp::acceptor&) { return {}; }

}  // namespace qv::platform
