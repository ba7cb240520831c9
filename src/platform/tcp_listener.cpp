/*
 * Opens, configures, binds and listens in that order, returning the first error; the local
 * acceptor then closes itself on the way out.
 */
#include "platform/tcp_listener.hpp"

namespace qv::platform {

Result<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                   const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error)
    return qv::err(error);
#ifndef _WIN32
  // Must come before bind, which is where the system checks whether the address is free.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error)
    return qv::err(error);
#endif
  acceptor.bind(endpoint, error);
  if (error)
    return qv::err(error);
  acceptor.listen(kListenBacklog, error);
  if (error)
    return qv::err(error);
  return acceptor;
}

}  // namespace qv::platform
