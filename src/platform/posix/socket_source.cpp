#include "platform/socket_source.hpp"

#include <sys/socket.h>

namespace qv::platform {

bool bind_to_source(asio::ip::tcp::socket& socket, const ProbeSource& source) {
  if (source.interface_name.empty()) {
    return false;
  }
  // A source address alone would not change the route Linux picks; the device binding does.
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, source.interface_name.c_str(),
                      static_cast<socklen_t>(source.interface_name.size())) == 0;
}

}  // namespace qv::platform
