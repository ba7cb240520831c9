#pragma once
// A pair of in-process test relays on two loopback UDP ports, speaking the tunnel protocol of src/proto.
//
// Each relay answers handshake inits with its own ephemeral key, so each derives its own session key (a
// repeated identical init gets the cached response again). Everything else the client sends goes to the
// egress relay: directly, or through the other relay inside a "QF" forward frame. The relay that receives
// a frame hands the inner packet to its peer's session state - as it would pass it on to the egress relay -
// and the answer leaves through the socket the frame came in on. So per session the data plane (replay
// window, parity, secondary sessions, reply numbering) lives at the relay whose key the client uses.
//
// As the virtual game server behind `addr`, a relay answers each data packet with the payload reversed
// byte for byte (the test's proof that the reply came through the relay), sealed in the same session, with
// `addr` naming the game endpoint, sent on the route the packet came in on; nothing is ever sent to `addr`.
// Heartbeats are answered on every copy with 16 bytes: the relay clock (bytes 0-7) and the request's seq
// (bytes 8-15); their FEC byte switches reply parity (one parity packet after every four replies) on or off.
// With Options::mirror_replies, the replies of a client that duplicates go out on both routes.
//
// A relay set down (set_down) is as one whose process stopped: its port is closed, so it takes nothing in
// and sends nothing, and the frames the other relay forwards to it are lost on the way, as they would be
// on the way to a relay that is not there. Set up again, it has the same port and none of its sessions.
//
// Only loopback: the relays bind 127.0.0.1 and answer only loopback senders. The pair runs on its own
// thread and stops when it is destroyed or its lifetime ends, whichever comes first.
//
//   qv::tools::TestRelayPair relays;                        // two ephemeral ports, a fresh static key pair
//   client routes: relays.a().endpoint(), relays.b().endpoint(); relay key: relays.public_key()
//   relays.b().set_faults({.delay = 30ms});                 // route B slower
//   wait_until([&] { return relays.a().counters().data_replies >= 4; }, 5s);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "proto/endpoint.hpp"
#include "proto/secret_key.hpp"
#include "testing/wait_until.hpp"

namespace qv::tools {

// Deterministic faults of one relay; all off by default. They apply to what leaves this relay's socket.
struct RelayFaults {
  bool silent = false;                       // receives (and records) but never answers or forwards
  std::uint32_t drop_every_nth_request = 0;  // the n-th, 2n-th ... client data packet is lost on arrival
  std::uint32_t drop_every_nth_reply = 0;    // the n-th, 2n-th ... data reply is not sent (parity still
                                             // covers it, so the client can rebuild it)
  std::uint32_t drop_every_nth_heartbeat_reply = 0;
  bool duplicate_replies = false;      // every data reply is sent twice
  std::chrono::milliseconds delay{0};  // everything this relay sends leaves this much later
  std::int64_t clock_offset_us = 0;    // this relay's clock runs this far ahead of the system clock
};

enum class PacketKind {
  HandshakeInit,
  HandshakeResponse,
  Data,
  Heartbeat,
  Parity,
  SecondaryAnnounce,
  Invalid,  // too short, too long or without the "QV" magic
};

// One datagram a relay received (a forward frame is recorded with its inner packet).
struct ReceivedPacket {
  PacketKind kind = PacketKind::Invalid;
  bool forwarded = false;      // came inside a "QF" forward frame
  bool authenticated = false;  // the tag verified (false also for an unknown session id)
  bool lost = false;           // dropped on arrival by drop_every_nth_request
  std::uint32_t session_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t timestamp = 0;
  proto::Ipv4Endpoint addr;
  std::vector<std::uint8_t> payload;
  asio::ip::udp::endpoint from;
  std::size_t size = 0;  // of the datagram as received
};

// One datagram a relay sent (or would have sent, when dropped by a fault).
struct SentPacket {
  PacketKind kind = PacketKind::Data;  // HandshakeResponse, Data (a reply), Heartbeat (a reply) or Parity
  std::uint32_t session_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> datagram;
  asio::ip::udp::endpoint to;
  bool dropped = false;
};

struct RelayCounters {
  std::uint64_t handshakes = 0;         // inits answered with a new session key
  std::uint64_t cached_handshakes = 0;  // repeated inits answered with the cached response
  std::uint64_t invalid = 0;            // datagrams refused (malformed, unknown session, bad tag)
  std::uint64_t duplicates = 0;         // client packets refused by the replay window
  std::uint64_t rebuilt = 0;            // client packets rebuilt from the client's parity
  std::uint64_t forward_frames = 0;     // "QF" frames received
  std::uint64_t data_replies = 0;       // data replies made (sent or dropped)
  std::uint64_t heartbeat_replies = 0;  // heartbeat replies made (sent or dropped)
  std::uint64_t parity_sent = 0;
};

// How resend() changes a captured packet before sending it again. All unset: the same bytes again.
struct Resend {
  std::optional<std::int64_t> timestamp_shift_us;  // re-sealed with the timestamp moved (too old / too new)
  std::optional<std::uint64_t> seq;                // re-sealed with this sequence number
  std::optional<std::uint32_t> session_id;         // re-sealed, then carrying this session id
  bool wrong_tag = false;                          // one tag bit flipped
  std::optional<std::size_t> truncate_to;          // cut to this many bytes
};

class RelayPairCore;

// One relay of the pair. Knobs and records are safe to use from any thread.
class TestRelay {
 public:
  asio::ip::udp::endpoint endpoint() const;

  void set_faults(const RelayFaults& faults);
  RelayFaults faults() const;

  // Closes the relay's port (down) or opens it again (up); throws std::system_error when the port cannot
  // be bound again.
  void set_down(bool down);

  std::vector<ReceivedPacket> received() const;
  std::vector<SentPacket> sent() const;
  RelayCounters counters() const;
  void clear_records();

  // The loopback endpoint the client last sent from (none before the first datagram).
  std::optional<asio::ip::udp::endpoint> last_client() const;

  // Sends a captured packet of this relay again, changed as asked, to where it first went.
  void resend(const SentPacket& packet, const Resend& change = {});
  // Sends raw bytes from this relay's socket to a loopback endpoint.
  void send_raw(std::vector<std::uint8_t> datagram, const asio::ip::udp::endpoint& to);

 private:
  friend class TestRelayPair;
  TestRelay(RelayPairCore& core, std::size_t index) : core_(&core), index_(index) {}

  RelayPairCore* core_;
  std::size_t index_;
};

class TestRelayPair {
 public:
  struct Options {
    std::uint16_t port_a = 0;  // 0: an ephemeral port
    std::uint16_t port_b = 0;
    std::chrono::seconds lifetime{600};
    bool keep_records = true;  // false: only counters, for benchmarks that should not pay for the copies
    // A pair that answers a duplicating client on both routes: while a session's data packets arrive on
    // both routes (a copy was refused as a duplicate within the last second), each data reply also leaves
    // through the other relay, with the same sequence number. Off: a reply goes only on the route its
    // request came in on.
    bool mirror_replies = false;
  };

  // Binds both relays on 127.0.0.1 and starts them; throws std::system_error when a port cannot be bound.
  TestRelayPair();
  explicit TestRelayPair(const Options& options);
  ~TestRelayPair();
  TestRelayPair(const TestRelayPair&) = delete;
  TestRelayPair& operator=(const TestRelayPair&) = delete;

  TestRelay& a() { return relay_a_; }
  TestRelay& b() { return relay_b_; }

  // The pair's static X25519 public key (the client's relay key) and its 64-character hex form.
  const proto::Key& public_key() const;
  std::string public_key_hex() const;

  // Stops both relays at once; destruction does the same.
  void stop();
  bool stopped() const;

 private:
  std::unique_ptr<RelayPairCore> core_;
  TestRelay relay_a_;
  TestRelay relay_b_;
};

}  // namespace qv::tools
