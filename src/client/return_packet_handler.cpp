#include "client/return_packet_handler.hpp"

#include <algorithm>
#include <vector>

#include "client/endpoint_conversion.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "proto/byte_order.hpp"
#include "proto/fec.hpp"
#include "proto/replay_window.hpp"

namespace qv::client {
namespace {

// Covers the flag byte at index 3 and the four session id bytes from index 4, which are read
// before anything is authenticated.
constexpr std::size_t kShortest = 8;

bool is_handshake_response(std::span<const std::uint8_t> datagram) {
  return datagram[0] == 'Q' && datagram[1] == 'V' && (datagram[3] & 0x20) != 0;
}

std::uint32_t read_session_id(std::span<const std::uint8_t> datagram) {
  return proto::be::load<std::uint32_t>(datagram.data() + 4);
}

// The first four bytes are the IPv4 address and the next two the port.
std::optional<UdpEndpoint> rebuilt_source(const proto::Addr6& address) {
  return source_endpoint(proto::Ipv4Endpoint{{address[0], address[1], address[2], address[3]},
                                             proto::be::load<std::uint16_t>(address.data() + 4)});
}

}  // namespace

void ReturnPacketHandler::handle(Route route, std::span<const std::uint8_t> datagram) {
  if (auto result = accept(route, datagram)) {
    // Must come before inject_rebuilt: a parity result points into inject_buffer_, which the queue
    // loop overwrites.
    inject(*result);
  }
  inject_rebuilt();
}

void ReturnPacketHandler::inject_rebuilt() {
  for (;;) {
    std::optional<std::size_t> length;
    std::optional<UdpEndpoint> source;
    // Copies one reply out under the queue's lock and injects it after the lock is released, so a
    // slow injection does not block whoever is adding to the queue. A payload longer than the
    // buffer is cut to fit.
    client_.rebuilt.with([&](std::deque<RebuiltReply>& queue) {
      if (queue.empty()) {
        return;
      }
      RebuiltReply& front = queue.front();
      length = std::min(front.payload.size(), inject_buffer_.size());
      std::copy_n(front.payload.begin(), *length, inject_buffer_.begin());
      source = front.source;
      queue.pop_front();
    });
    if (!length) {
      return;
    }
    inject(Result{{inject_buffer_.data(), *length}, source});
  }
}

void ReturnPacketHandler::inject(const Result& result) {
  // Without a source endpoint there is no sender to present the reply as coming from, so it is
  // dropped.
  if (result.source) {
    (void)interceptor_.inject_reply(result.payload, *result.source);  // a failed injection is only a lost reply
  }
}

std::optional<ReturnPacketHandler::Result> ReturnPacketHandler::accept(Route route,
                                                                       std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kShortest) {
    return std::nullopt;
  }
  if (is_handshake_response(datagram)) {
    client_.control_tx.with([&](std::optional<HandshakeReplySender>& sender) {
      if (sender) {
        sender->send(HandshakeReply{route, {datagram.begin(), datagram.end()}});
      }
    });
    return std::nullopt;
  }

  const std::uint32_t session_id = read_session_id(datagram);
  std::optional<proto::SecretKey> key;
  if (session_id == client_.session_id()) {
    key = client_.current_session_key();
  } else {
    key = client_.secondary_key(session_id);
  }
  if (!key) {
    QV_DEBUG(kMultipathLogTarget, "Discarded packet for unknown session {}", session_id);
    return std::nullopt;
  }
  auto opened = proto::open_packet(key->bytes(), datagram);
  if (!opened) {
    // A peer sending garbage, or a stale key, repeats this on every packet.
    if (unauthenticated_log_.allow(client_.clock().steady_now())) {
      QV_WARN(kMultipathLogTarget, "Discarded unauthenticated return packet: {}", opened.error());
    }
    return std::nullopt;
  }

  const std::uint64_t now_us = client_.relay_now_us();
  client_.count_rx(route);
  client_.note_rx();

  const proto::PacketHeader& header = opened->header;
  if ((header.flags & proto::FLAG_HEARTBEAT) != 0) {
    if (const auto pair = proto::read_u64_pair(opened->payload)) {
      const MonoTime now = client_.clock().steady_now();
      client_.stats(route).with([&](RouteStats& stats) { stats.record_probe_reply(pair->second, now); });
    }
    return std::nullopt;
  }
  return filter_and_repair(session_id, *opened, now_us);
}

std::optional<ReturnPacketHandler::Result> ReturnPacketHandler::filter_and_repair(std::uint32_t session_id,
                                                                                  const proto::OpenedPacket& packet,
                                                                                  std::uint64_t now_us) {
  const proto::PacketHeader& header = packet.header;
  return client_.rx_sessions.with([&](auto& sessions) -> std::optional<Result> {
    RxSession& session = sessions.try_emplace(session_id).first->second;
    const proto::ReplayVerdict verdict = session.window.check(header.seq, header.timestamp, now_us);
    if (verdict != proto::ReplayVerdict::Accepted) {
      if (proto::ReplayWindow::out_of_time(header.timestamp, now_us)) {
        client_.note_reply_out_of_time();
      }
      QV_DEBUG(kMultipathLogTarget, "Discarded {} incoming response packet seq={}", verdict, header.seq);
      return std::nullopt;
    }
    client_.note_reply_in_time();
    const auto accepted_rebuild = [&](const proto::RebuiltPacket& rebuilt) {
      if (session.window.check(rebuilt.seq, header.timestamp, now_us) != proto::ReplayVerdict::Accepted) {
        return false;
      }
      QV_DEBUG(kMultipathLogTarget, "Rebuilt lost response packet seq={} from parity", rebuilt.seq);
      return true;
    };

    if ((header.flags & proto::FLAG_PARITY) != 0) {
      const auto rebuilt = session.fec.on_parity(packet.payload);
      if (!rebuilt || !accepted_rebuild(*rebuilt)) {
        return std::nullopt;
      }
      const std::size_t length = std::min(rebuilt->payload.size(), inject_buffer_.size());
      std::copy_n(rebuilt->payload.begin(), length, inject_buffer_.begin());
      return Result{{inject_buffer_.data(), length}, rebuilt_source(rebuilt->address)};
    }

    const auto rebuilt = session.fec.on_data(header.seq, proto::destination_addr6(header.addr), packet.payload);
    if (rebuilt && accepted_rebuild(*rebuilt)) {
      client_.rebuilt.with([&](std::deque<RebuiltReply>& queue) {
        queue.push_back(
            RebuiltReply{{rebuilt->payload.begin(), rebuilt->payload.end()}, rebuilt_source(rebuilt->address)});
      });
    }
    return Result{packet.payload, source_endpoint(header.addr)};
  });
}

}  // namespace qv::client
