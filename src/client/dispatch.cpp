#include "client/dispatch.hpp"

#include <array>

#include <asio/buffer.hpp>

#include "client/endpoint_conversion.hpp"
#include "client/secondary_id.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "platform/os_error.hpp"
#include "proto/byte_order.hpp"
#include "proto/handshake.hpp"
#include "proto/packet.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kAnnouncements = 3;
constexpr auto kReannounceAfter = 10s;

using PacketBuffer = std::array<std::uint8_t, proto::MAX_PACKET>;

// A length of 0 means there is nothing to send, which is how an absent parity or announcement is
// recognised. The array is not cleared, so bytes past length have no meaning.
struct SealedPacket {
  PacketBuffer bytes;
  std::size_t length = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

// The datagrams of one dispatch: data always, parity and announcement when there are any.
struct Outgoing {
  SealedPacket data;
  SealedPacket parity;
  SealedPacket announcement;
};

// The session a packet goes out on, as chosen under the egress lock.
struct ChosenSession {
  // key and fec point into the EgressState, so a ChosenSession must not be used after the lock is
  // released.
  const proto::SecretKey* key;
  std::uint32_t id;
  proto::FecEncoder* fec;
  bool announce = false;
};

SecondarySession& secondary_for(MultipathClient& client, EgressState& state, const UdpEndpoint& destination,
                                MonoTime now) {
  auto found = state.secondaries.find(destination);
  if (found != state.secondaries.end()) {
    return found->second;
  }
  SecondarySession& session = state.secondaries[destination];
  // The id is computed from the main session id and the destination, and the key from the main key
  // and that id, so neither has to be negotiated with the relay.
  session.id = secondary_id(client.session_id(), destination);
  session.key = proto::derive_secondary_key(state.main_key.bytes(), session.id);
  session.announcements_left = kAnnouncements;
  session.last_announce = now;
  // Registered before the session is first used to seal, so the client already knows the key when
  // the first packet under it goes out.
  client.register_secondary_key(session.id, session.key);
  return session;
}

// Called once per packet on a secondary session, so announcements are driven by traffic, not by a
// timer. The first three packets each carry one, then a packet does so only if 10 s have passed
// since the last: with packets every second from 0 s, those at 0, 1, 2, 12 and 22 s announce.
bool take_announcement(SecondarySession& session, MonoTime now) {
  if (session.announcements_left > 0) {
    --session.announcements_left;
    session.last_announce = now;
    return true;
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(now - session.last_announce) >= kReannounceAfter) {
    session.last_announce = now;
    return true;
  }
  return false;
}

ChosenSession choose_session(MultipathClient& client, EgressState& state,
                             const std::optional<UdpEndpoint>& destination) {
  const ChosenSession main{&state.main_key, client.session_id(), &state.default_fec};
  // A packet without a destination uses the main session but does not claim the default
  // destination, which stays open for the first packet that names one.
  if (!destination) {
    return main;
  }
  if (!state.default_dest) {
    state.default_dest = destination;
    return main;
  }
  if (*state.default_dest == *destination) {
    return main;
  }
  const MonoTime now = client.clock().steady_now();
  SecondarySession& session = secondary_for(client, state, *destination, now);
  return ChosenSession{&session.key, session.id, &session.fec, take_announcement(session, now)};
}

// Seals everything of one dispatch under the egress lock; nothing is sent from here.
qv::Result<void, proto::TunnelError> seal_outgoing(MultipathClient& client, const DecisionFlags& flags,
                                                   std::uint64_t seq, std::uint64_t ts,
                                                   const std::optional<UdpEndpoint>& destination,
                                                   std::span<const std::uint8_t> payload, Outgoing& out) {
  const proto::Endpoint endpoint = to_proto_endpoint(destination);
  const std::uint64_t addr6 = proto::destination_addr6(endpoint);
  return client.egress_state.with([&](EgressState& state) -> qv::Result<void, proto::TunnelError> {
    const ChosenSession session = choose_session(client, state, destination);
    const proto::Key& key = session.key->bytes();
    // Data is sealed before the encoder sees the payload, so a packet that fails to seal never
    // enters a parity group.
    auto data = proto::seal_packet(key, session.id, seq, ts, proto::FLAG_DATA, endpoint, payload, out.data.bytes);
    if (!data) {
      return qv::err(proto::TunnelError{proto::TunnelError::Protocol{data.error()}});
    }
    out.data.length = *data;

    // Parity is made only when the data takes a single route. In the other cases the encoder is
    // reset, so that when FEC resumes, a new group does not include packets from before the gap.
    if (flags.fec_on && !flags.duplicating) {
      if (auto parity = session.fec->push(seq, addr6, payload)) {
        // Parity and announcement each take a sequence number of their own; only the data packet's
        // number is returned to the caller.
        auto sealed = proto::seal_packet(key, session.id, client.take_seq(), ts, proto::FLAG_PARITY, std::monostate{},
                                         *parity, out.parity.bytes);
        out.parity.length = sealed ? *sealed : 0;  // a parity that cannot be sealed is simply not sent
      }
    } else {
      session.fec->reset();
    }

    if (session.announce) {
      std::array<std::uint8_t, 4> id_bytes;
      proto::be::store<std::uint32_t>(id_bytes.data(), session.id);
      // Sealed with the main key and main session id, unlike the data it introduces, and carries
      // only the secondary id; the derived key itself is not sent. Failure here fails the whole
      // dispatch, whereas a parity that cannot be sealed is just left out.
      auto sealed =
          proto::seal_packet(state.main_key.bytes(), client.session_id(), client.take_seq(), ts,
                             proto::FLAG_SECONDARY_ANNOUNCE, std::monostate{}, id_bytes, out.announcement.bytes);
      if (!sealed) {
        return qv::err(proto::TunnelError{proto::TunnelError::Protocol{sealed.error()}});
      }
      out.announcement.length = *sealed;
    }
    return {};
  });
}

// One route's sequence: the announcement whether or not the route carries the packet, then data and parity.
void send_on_route(MultipathClient& client, Route route, bool enabled, const Outgoing& out) {
  std::error_code failure;
  if (out.announcement.length > 0) {
    auto sent = send_to_relay(client, route, out.announcement.view());
    failure = sent ? std::error_code{} : sent.error();
  }
  if (enabled) {
    auto sent = send_to_relay(client, route, out.data.view());
    failure = sent ? std::error_code{} : sent.error();
    if (out.parity.length > 0) {
      (void)send_to_relay(client, route, out.parity.view());
    }
  }
  if (!failure) {
    return;
  }
  LogRateLimiter& limiter = route == Route::A ? client.dispatch_failure_log_a : client.dispatch_failure_log_b;
  if (limiter.allow(client.clock().steady_now())) {
    QV_WARN(kMultipathLogTarget, "Failed to dispatch on Route {}: {}", route, qv::os_error_text(failure));
  }
}

}  // namespace

qv::Result<std::uint64_t, proto::TunnelError> dispatch_packet(MultipathClient& client,
                                                              const std::optional<UdpEndpoint>& destination,
                                                              std::span<const std::uint8_t> payload) {
  // Read once, so that sealing and route selection follow the same policy even if it changes
  // during the dispatch.
  const DecisionFlags flags = client.decision_flags();
  const std::uint64_t seq = client.take_seq();
  const std::uint64_t ts = client.relay_now_us();
  client.note_game_traffic();

  Outgoing out;
  if (auto sealed = seal_outgoing(client, flags, seq, ts, destination, payload, out); !sealed) {
    return qv::err(std::move(sealed.error()));
  }

  // When duplicating, both conditions hold; otherwise primary_is_b makes exactly one of them true.
  // Both calls are still needed, as an announcement goes out on either route regardless.
  send_on_route(client, Route::A, flags.duplicating || !flags.primary_is_b, out);
  send_on_route(client, Route::B, flags.duplicating || flags.primary_is_b, out);
  return seq;
}

qv::Result<std::size_t, std::error_code> send_to_relay(MultipathClient& client, Route route,
                                                       std::span<const std::uint8_t> datagram) {
  std::error_code ec;
  std::size_t sent = 0;
  auto& socket = client.socket(route);
  const UdpEndpoint& relay = client.route_endpoint(route);
  if (client.route_a() != client.route_b() && route != client.egress_route()) {
    std::array<std::uint8_t, proto::MAX_FORWARD_FRAME> frame;
    auto length = proto::write_forward_frame(datagram, frame);
    if (!length) {
      return qv::err(std::make_error_code(std::errc::invalid_argument));
    }
    // On this path the count returned is that of the frame, not of the datagram passed in.
    sent = socket.send_to(asio::buffer(frame.data(), *length), relay, 0, ec);
  } else {
    sent = socket.send_to(asio::buffer(datagram.data(), datagram.size()), relay, 0, ec);
  }
  if (ec) {
    return qv::err(ec);
  }
  return sent;
}

}  // namespace qv::client
