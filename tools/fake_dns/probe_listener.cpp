#include "fake_dns/probe_listener.hpp"

#include <string>

namespace qv::tools {

using asio::ip::tcp;

ProbeListener::ProbeListener(asio::io_context& context, std::string_view address, std::uint16_t port, Mode mode)
    : acceptor_(context) {
  const tcp::endpoint local(asio::ip::make_address(std::string(address)), port);
  acceptor_.open(local.protocol());
  acceptor_.bind(local);
  if (mode == Mode::Accepting) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return;
  }
  // With a backlog of 0 the queue holds one connection; once it is taken, new requests are dropped.
  acceptor_.listen(0);
  filler_.emplace(context);
  filler_->connect(acceptor_.local_endpoint());
}

std::uint16_t ProbeListener::port() const { return acceptor_.local_endpoint().port(); }

}  // namespace qv::tools
