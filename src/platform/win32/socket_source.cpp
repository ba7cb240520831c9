#include "platform/socket_source.hpp"

namespace qv::platform {

bool bind_to_source(asio::ip::tcp::socket& socket, const ProbeSource& source) {
  if (!source.address) {
    return false;
  }
  // Windows sends from a bound address only through the interface that owns it.
  std::error_code error;
  socket.bind(asio::ip::tcp::endpoint(*source.address, 0), error);
  return !error;
}

}  // namespace qv::platform
