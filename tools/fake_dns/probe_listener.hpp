#pragma once
// Loopback TCP listeners for the fastest-address probe. An accepting listener completes every connection
// at once; a dropping one keeps its accept queue full, so the kernel drops further connection requests and
// a client's connect neither succeeds nor fails until its own time limit.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::tools {

class ProbeListener {
 public:
  enum class Mode { Accepting, Dropping };

  // `port` 0 picks an ephemeral port.
  ProbeListener(asio::io_context& context, std::string_view address, std::uint16_t port, Mode mode);

  std::uint16_t port() const;

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::socket> filler_;  // Dropping: the one connection that fills the queue
};

}  // namespace qv::tools
