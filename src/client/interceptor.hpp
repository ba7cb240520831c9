#pragma once
// The packet source and sink of the tunnel: the game's caught outbound datagrams come out of it, the
// relays' replies go back into it. Implementations are shared by reference count and called from several
// threads at once: one thread reads (the daemon's data path or its pump) while the return path injects and
// the tunnel task shuts down.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "common/result.hpp"
#include "platform/tunnel_adapter.hpp"

namespace qv::client {

// The interceptor's error: a FilterError carrying a text. message() is its debug form,
// FilterError("text") with quotes, backslashes and control characters escaped, which is how the tunnel task
// and the pump print it.
struct InterceptorError {
  std::string text;
  // The read worked but the packet is not one the tunnel carries (not IPv4/UDP, malformed): a reader goes
  // on at once instead of pausing as after a failing read.
  bool packet_rejected = false;
  // The adapter is gone (deleted, disabled, lost in sleep): no read will ever succeed again, so the reader
  // ends and the tunnel with it.
  bool adapter_gone = false;

  using formatted_by_message = void;

  std::string message() const {
    std::string quoted = "FilterError(\"";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case '\0': quoted += "\\0"; break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            quoted += fmt::format("\\u{{{:x}}}", byte);
          } else {
            quoted += c;
          }
      }
    }
    quoted += "\")";
    return quoted;
  }
  bool operator==(const InterceptorError&) const = default;
};

struct InterceptedDatagram {
  std::size_t length = 0;          // payload bytes copied to the front of the caller's buffer
  asio::ip::udp::endpoint remote;  // the game server the datagram was sent to
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // Blocks until the next caught datagram and copies as much of its payload as fits into `buffer`.
  virtual qv::Result<InterceptedDatagram, InterceptorError> recv_intercepted(std::span<std::uint8_t> buffer) = 0;

  // Hands `payload` to the game as a UDP datagram from `from`, the game server's IPv4 endpoint.
  virtual qv::Result<void, InterceptorError> inject_reply(std::span<const std::uint8_t> payload,
                                                          const asio::ip::udp::endpoint& from) = 0;

  // Makes a blocked recv_intercepted return with an error; never fails.
  virtual void shutdown() = 0;

  // Where recv_intercepted can be waited for together with other sources on one thread: the adapter's
  // handles (platform::TunnelAdapter::readiness); once one has shown, recv_intercepted returns without
  // blocking. Nothing otherwise: then only a thread of its own waits in recv_intercepted.
  virtual std::optional<platform::TunnelAdapter::Readiness> readiness() const { return std::nullopt; }
};

}  // namespace qv::client
