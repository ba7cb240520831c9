#pragma once

#include <cstdint>
#include <vector>

#include "client/route.hpp"
#include "common/async/channel.hpp"

namespace qv::client {

// A datagram that looked like a handshake response, with the route whose socket it arrived on.
struct HandshakeReply {
  Route route = Route::A;
  std::vector<std::uint8_t> datagram;
};

using HandshakeReplySender = async::Sender<HandshakeReply>;
using HandshakeReplyReceiver = async::Receiver<HandshakeReply>;

}  // namespace qv::client
