/*
 * Two UDP sockets on loopback are served by one thread that opens client packets, applies the
 * configured faults and answers. A datagram runs from start_receiving through on_datagram to
 * handle_packet, which picks a handler by packet kind; apart from handshake responses, replies
 * leave through emit and send_later. Throughout, arrival is the relay whose socket took the
 * datagram, and handler is the one whose keys, clock, sequence numbers and receive state apply;
 * they differ for packets inside a forward frame. A handshake has to create a session before other
 * packets for its id can be opened, and a secondary id needs an announcement on its main session
 * first.
 */
#include "relay/relay_core.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "proto/byte_order.hpp"
#include "proto/crypto.hpp"
#include "proto/kdf_contexts.hpp"

namespace qv::tools {
namespace {

// Limit for each of the two record queues of a relay, received and sent, so a long run cannot grow
// them without end.
constexpr std::size_t kMaxRecords = 10000;
// Number of answered inits a relay remembers. The 65th distinct one pushes out the first.
constexpr std::size_t kHandshakeCacheSize = 64;
constexpr std::size_t kHeartbeatReplySize = 16;
// How long one refused duplicate marks a session as duplicating (at game rates many arrive per second).
constexpr auto kDuplicatingFor = std::chrono::seconds(1);

// Flips the lowest bit, so 0 gives 1 and 1 gives 0. The index has to be 0 or 1, as it goes
// straight into nodes_.
std::size_t peer_of(std::size_t index) { return index ^ 1U; }

// The order of the tests decides when several flags are set: a packet flagged both heartbeat and
// parity counts as a heartbeat. Flags that match none of the tests make it Data.
PacketKind kind_of(std::uint16_t flags) {
  if (flags & proto::FLAG_HANDSHAKE_INIT)
    return PacketKind::HandshakeInit;
  if (flags & proto::FLAG_HANDSHAKE_RESPONSE)
    return PacketKind::HandshakeResponse;
  if (flags & proto::FLAG_HEARTBEAT)
    return PacketKind::Heartbeat;
  if (flags & proto::FLAG_PARITY)
    return PacketKind::Parity;
  if (flags & proto::FLAG_SECONDARY_ANNOUNCE)
    return PacketKind::SecondaryAnnounce;
  return PacketKind::Data;
}

// An all-zero address and port stands for "no address" and becomes monostate, so a reply to a
// packet that named no destination names none either.
proto::Endpoint to_endpoint(const proto::Ipv4Endpoint& addr) {
  if (addr == proto::Ipv4Endpoint{}) {
    return std::monostate{};
  }
  return addr;
}

// Takes four address octets followed by a big-endian port: last bytes 1F 90 give port 8080.
proto::Ipv4Endpoint from_addr6(const proto::Addr6& bytes) {
  proto::Ipv4Endpoint endpoint;
  std::copy_n(bytes.begin(), 4, endpoint.octets.begin());
  endpoint.port = proto::be::load<std::uint16_t>(bytes.data() + 4);
  return endpoint;
}

template <class T>
void push_bounded(std::deque<T>& records, T record) {
  // Dropping the oldest entry before the push keeps the size at or below kMaxRecords, and the
  // newest record is the one that stays.
  if (records.size() == kMaxRecords) {
    records.pop_front();
  }
  records.push_back(std::move(record));
}

// The n-th, 2n-th ... event of a counter that has just been increased to `count`.
bool every_nth(std::uint32_t n, std::uint64_t count) { return n != 0 && count % n == 0; }

}  // namespace

RelayPairCore::RelayPairCore(const TestRelayPair::Options& options)
    : work_(asio::make_work_guard(io_)),
      lifetime_(io_),
      static_keys_(proto::generate_static_keypair()),
      keep_records_(options.keep_records),
      mirror_replies_(options.mirror_replies) {
  const std::array<std::uint16_t, 2> ports{options.port_a, options.port_b};
  // Both sockets are bound before any receive is queued or the thread starts. A taken port
  // therefore throws out of the constructor with no thread left to join.
  for (std::size_t i = 0; i < 2; ++i) {
    nodes_[i] = std::make_unique<RelayNode>(io_);
    auto& socket = nodes_[i]->socket;
    socket.open(asio::ip::udp::v4());
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), ports[i]));  // throws when taken
    // Keeps the port the system chose when the option was 0; set_down binds to this same endpoint
    // again later.
    nodes_[i]->local = socket.local_endpoint();
  }
  for (std::size_t i = 0; i < 2; ++i) {
    start_receiving(i);
  }
  lifetime_.expires_after(options.lifetime);
  lifetime_.async_wait([this](std::error_code error) {
    if (!error) {
      stopped_ = true;
      io_.stop();  // thread-safe, unlike the work guard, which stop() may be releasing at the same time
    }
  });
  // Started last, so the handlers queued above first run when the nodes are complete, and the
  // constructor needs no lock.
  thread_ = std::thread([this] {
    io_.run();
    // Set after run() has returned, when no posted action can run any more; run_on_relay_thread
    // relies on exactly that.
    thread_finished_ = true;
  });
}

RelayPairCore::~RelayPairCore() { stop(); }

void RelayPairCore::stop() {
  stopped_ = true;
  io_.stop();  // ends run() whatever work is left; the work guard goes with the core
  // A thread cannot join itself, so a call from the relay thread just stops the loop and leaves
  // the join to a later call from another thread. Repeated calls are harmless because a joined
  // thread is no longer joinable.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

// Must not be called from the relay thread, which would wait for itself, nor with the mutex held,
// since the posted action takes it.
void RelayPairCore::run_on_relay_thread(const std::function<void()>& action) {
  if (stopped()) {
    return;
  }
  // Shared with the handler because a stopped loop can keep the handler queued after this function
  // has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The action can be captured by reference: this function returns either after it has run or once
  // the thread that could run it has ended.
  asio::post(io_, [this, done, &action] {
    locked(action);
    done->set_value();
  });
  // A pair that stops meanwhile may drop the action; once its thread has ended nothing can run it.
  while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (thread_finished_.load()) {
      return;
    }
  }
}

// Keeps one receive pending per relay. The handler finishes with the datagram before it asks for
// the next, so a single buffer per relay is enough. The sender's endpoint lives in a shared_ptr
// held by the handler, because asio writes to it after this function has returned.
void RelayPairCore::start_receiving(std::size_t index) {
  auto& node = *nodes_[index];
  auto from = std::make_shared<asio::ip::udp::endpoint>();
  node.socket.async_receive_from(
      asio::buffer(buffers_[index]), *from, [this, index, from](std::error_code error, std::size_t size) {
        // An aborted receive means the socket was closed by set_down, which starts a new receive
        // itself when the relay comes back.
        if (error == asio::error::operation_aborted || stopped()) {
          return;
        }
        if (!error) {
          locked([&] { on_datagram(index, std::span(buffers_[index].data(), size), *from); });
        }
        start_receiving(index);  // a failed receive (e.g. a port-unreachable report) is not fatal
      });
}

// Wall-clock microseconds since the epoch, shifted by the relay's clock fault. An offset of
// -2000000 makes the relay run two seconds behind. A result below zero is clamped, as the cast to
// unsigned would otherwise turn it into a huge timestamp.
std::uint64_t RelayPairCore::relay_now_us(std::size_t index) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t skewed = now + nodes_[index]->faults.clock_offset_us;
  return skewed > 0 ? static_cast<std::uint64_t>(skewed) : 0;
}

void RelayPairCore::on_datagram(std::size_t arrival, std::span<const std::uint8_t> datagram,
                                const asio::ip::udp::endpoint& from) {
  if (!from.address().is_loopback()) {
    return;  // a test relay talks to loopback peers only
  }
  auto& node = *nodes_[arrival];
  // Noted before the datagram is parsed, so any loopback sender updates it. Mirrored replies from
  // this relay go to this endpoint.
  node.last_client = from;
  const bool framed = datagram.size() >= proto::FORWARD_FRAME_OVERHEAD && datagram[0] == 'Q' && datagram[1] == 'F';
  if (framed) {
    ++node.counters.forward_frames;
    // The frame still counts on the arrival relay. Direct packets need no such test, since a relay
    // that is down has no open socket.
    if (nodes_[peer_of(arrival)]->down) {
      return;  // lost on the way to a relay that is not there
    }
    // Strips the frame prefix and hands the inner packet to the other relay's state, while the
    // replies still leave through the socket it came in on.
    handle_packet(arrival, peer_of(arrival), datagram.subspan(proto::FORWARD_FRAME_OVERHEAD), from, true);
  } else {
    handle_packet(arrival, arrival, datagram, from, false);
  }
}

// Records every packet once, on the arrival relay, whatever becomes of it. Invalid packets are
// counted there too, even when the key was looked up on the other relay.
void RelayPairCore::handle_packet(std::size_t arrival, std::size_t handler, std::span<const std::uint8_t> packet,
                                  const asio::ip::udp::endpoint& from, bool forwarded) {
  ReceivedPacket record;
  record.forwarded = forwarded;
  record.from = from;
  record.size = packet.size();
  auto& in = *nodes_[arrival];

  auto header = proto::parse_header(packet);
  if (!header.has_value() || packet.size() > proto::MAX_PACKET) {
    ++in.counters.invalid;
    record_received(arrival, std::move(record));
    return;
  }
  // Copied from the header before authentication, so the record of a packet that fails to open
  // still shows what it claimed to be.
  record.kind = kind_of(header->flags);
  record.session_id = header->session_id;
  record.seq = header->seq;
  record.timestamp = header->timestamp;
  record.addr = header->addr;

  // An init has no session key yet and is opened with its own derived key in handle_init. It is
  // handled by the arrival relay even when it came in a forward frame, so the session is created
  // there.
  if (record.kind == PacketKind::HandshakeInit) {
    handle_init(arrival, packet, *header, from, record);
    record_received(arrival, std::move(record));
    return;
  }

  const auto key = key_for(handler, header->session_id);
  if (!key) {
    ++in.counters.invalid;
    record_received(arrival, std::move(record));
    return;
  }
  auto opened = proto::open_packet(key->bytes(), packet);
  if (!opened.has_value()) {
    ++in.counters.invalid;
    record_received(arrival, std::move(record));
    return;
  }
  record.authenticated = true;
  if (keep_records_) {
    record.payload.assign(opened->payload.begin(), opened->payload.end());
  }

  // Silence on either relay is enough. The packet is recorded as authenticated but changes no
  // protocol state: no window entry, no FEC switch, no secondary session.
  const bool silent = in.faults.silent || nodes_[handler]->faults.silent;
  if (!silent) {
    switch (record.kind) {
      case PacketKind::Heartbeat: handle_heartbeat(arrival, handler, *opened, *key, from); break;
      case PacketKind::SecondaryAnnounce: handle_announce(handler, *opened); break;
      case PacketKind::Data: handle_data(arrival, handler, *opened, *key, from, record); break;
      case PacketKind::Parity: handle_parity(arrival, handler, *opened, *key, from); break;
      default: break;  // a handshake response is nothing a relay answers
    }
  }
  record_received(arrival, std::move(record));
}

// Answers a client's init. The static key and the client's ephemeral key give the secret that
// authenticates the init; a second exchange with a fresh relay key is mixed in to form the session
// key. Sessions are replaced only after the init has opened, so a forged one cannot reset a
// session.
void RelayPairCore::handle_init(std::size_t arrival, std::span<const std::uint8_t> packet,
                                const proto::PacketHeader& header, const asio::ip::udp::endpoint& from,
                                ReceivedPacket& record) {
  auto& node = *nodes_[arrival];
  // Exact sizes are required because the packet is copied into a fixed array and the payload is
  // read at fixed offsets.
  if (packet.size() != proto::HANDSHAKE_PACKET_SIZE || header.payload_len != proto::HANDSHAKE_PAYLOAD_SIZE) {
    ++node.counters.invalid;
    return;
  }
  std::array<std::uint8_t, proto::HANDSHAKE_PACKET_SIZE> init{};
  std::copy(packet.begin(), packet.end(), init.begin());
  const auto payload = packet.subspan(proto::PACKET_OVERHEAD);
  record.payload.assign(payload.begin(), payload.end());
  // Comes before the cache and the session table, so an init sent again after the silence ends is
  // treated as new.
  if (node.faults.silent) {
    return;
  }

  // A byte-for-byte repeat gets the stored response again. Running the handshake anew would pick
  // another ephemeral key and reset a session the client may already be using. Entries are added
  // after authentication, so a match counts as authenticated.
  if (auto cached = node.handshake_cache.find(init); cached != node.handshake_cache.end()) {
    record.authenticated = true;
    ++node.counters.cached_handshakes;
    // The resent datagram keeps its old sequence number, so the record reads it back from the
    // sealed bytes at offset 8 instead of taking a new one.
    const auto seq = proto::be::load<std::uint64_t>(cached->second.data() + 8);
    send_later(arrival, cached->second, from);
    record_sent(arrival,
                SentPacket{PacketKind::HandshakeResponse, header.session_id, seq, cached->second, from, false});
    return;
  }

  proto::Key client_ephemeral{};
  std::copy_n(payload.begin(), client_ephemeral.size(), client_ephemeral.begin());
  const auto es = proto::crypto::x25519(static_keys_.secret, client_ephemeral);
  if (!es) {
    ++node.counters.invalid;  // a zero or low-order key would make every derived key predictable
    return;
  }
  const auto init_auth_key =
      proto::crypto::derive_key(proto::kdf_contexts::INIT_AUTH, {proto::crypto::Bytes(es->bytes())});
  if (!proto::open_packet(init_auth_key.bytes(), packet).has_value()) {
    ++node.counters.invalid;
    return;
  }
  record.authenticated = true;

  const auto relay_ephemeral = proto::generate_static_keypair();
  const auto ee = proto::crypto::x25519(relay_ephemeral.secret, client_ephemeral);
  if (!ee) {
    return;  // cannot happen for a key that passed the first exchange; answer nothing rather than a weak key
  }
  const auto session_key = proto::crypto::derive_key(
      proto::kdf_contexts::SESSION, {proto::crypto::Bytes(es->bytes()), proto::crypto::Bytes(ee->bytes())});

  // A new key restarts the session: its secondary sessions and receive state belong to the old key.
  if (auto old = node.sessions.find(header.session_id); old != node.sessions.end()) {
    for (const auto& [secondary_id, unused] : old->second.secondary_keys) {
      node.secondary_owner.erase(secondary_id);
      node.rx.erase(secondary_id);
    }
  }
  // The replay window goes too, so a client that starts its sequence numbers over under the new
  // key is not refused as a duplicate.
  node.rx.erase(header.session_id);
  // FEC starts off and stays so until a heartbeat asks for it.
  node.sessions[header.session_id] = RelayMainSession{session_key, false, {}};
  ++node.counters.handshakes;

  std::array<std::uint8_t, proto::HANDSHAKE_PAYLOAD_SIZE> response_payload{};
  // The response payload carries the relay's ephemeral public key, from which the client can
  // compute the second secret, followed by the client's own nonce echoed from offset 32.
  std::copy(relay_ephemeral.public_key.begin(), relay_ephemeral.public_key.end(), response_payload.begin());
  std::copy_n(payload.begin() + 32, proto::HANDSHAKE_NONCE_SIZE, response_payload.begin() + 32);
  std::array<std::uint8_t, proto::MAX_PACKET> sealed{};
  const std::uint64_t seq = node.next_seq++;
  auto length = proto::seal_packet(session_key.bytes(), header.session_id, seq, relay_now_us(arrival),
                                   proto::FLAG_HANDSHAKE_RESPONSE, std::monostate{}, response_payload, sealed);
  std::vector<std::uint8_t> response(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(*length));

  // The map and the queue change together, so the queue always names the oldest entry. A cache hit
  // does not move an entry back; order is by first arrival. An init repeated after its eviction
  // runs a full handshake again.
  if (node.handshake_cache_order.size() == kHandshakeCacheSize) {
    node.handshake_cache.erase(node.handshake_cache_order.front());
    node.handshake_cache_order.pop_front();
  }
  node.handshake_cache.emplace(init, response);
  node.handshake_cache_order.push_back(init);

  send_later(arrival, response, from);
  record_sent(arrival,
              SentPacket{PacketKind::HandshakeResponse, header.session_id, seq, std::move(response), from, false});
}

// Echoes the client's sequence number behind the handler's clock: bytes 0 to 7 hold the time and 8
// to 15 the number, both big-endian. Heartbeats do not pass through the replay window, so a
// repeated one is answered again.
void RelayPairCore::handle_heartbeat(std::size_t arrival, std::size_t handler, const proto::OpenedPacket& opened,
                                     const proto::SecretKey& key, const asio::ip::udp::endpoint& from) {
  auto& state = *nodes_[handler];
  // Finds main sessions only; a heartbeat on a secondary id is answered but leaves the FEC setting
  // alone. An empty payload, or a first byte other than 1, switches FEC off.
  if (auto session = state.sessions.find(opened.header.session_id); session != state.sessions.end()) {
    session->second.fec_on = !opened.payload.empty() && opened.payload[0] == 1;
  }
  auto& out = *nodes_[arrival];
  // Counted before the drop decision, so dropped replies are included: with a setting of 3,
  // replies 3, 6 and 9 are lost.
  const std::uint64_t count = ++out.counters.heartbeat_replies;
  std::array<std::uint8_t, kHeartbeatReplySize> reply{};
  proto::be::store<std::uint64_t>(reply.data(), relay_now_us(handler));
  proto::be::store<std::uint64_t>(reply.data() + 8, opened.header.seq);
  emit(arrival, handler, PacketKind::Heartbeat, key, opened.header.session_id, proto::FLAG_HEARTBEAT, std::monostate{},
       reply, from, every_nth(out.faults.drop_every_nth_heartbeat_reply, count));
}

// Registers a secondary session under a main one. The payload is exactly the four-byte big-endian
// id; any other size, or a session that is not a main one, is ignored. No reply is sent.
void RelayPairCore::handle_announce(std::size_t handler, const proto::OpenedPacket& opened) {
  auto& state = *nodes_[handler];
  auto session = state.sessions.find(opened.header.session_id);
  if (session == state.sessions.end() || opened.payload.size() != 4) {
    return;
  }
  const auto secondary_id = proto::be::load<std::uint32_t>(opened.payload.data());
  if (session->second.secondary_keys.contains(secondary_id)) {
    return;  // announcements repeat; the first one registered the session
  }
  // The key is stored with the main session and the owner in a separate map. key_for needs both
  // entries, so they have to be added and removed together.
  session->second.secondary_keys.emplace(secondary_id,
                                         proto::derive_secondary_key(session->second.key.bytes(), secondary_id));
  state.secondary_owner[secondary_id] = opened.header.session_id;
}

void RelayPairCore::handle_data(std::size_t arrival, std::size_t handler, const proto::OpenedPacket& opened,
                                const proto::SecretKey& key, const asio::ip::udp::endpoint& from,
                                ReceivedPacket& record) {
  auto& in = *nodes_[arrival];
  // The counter rises even with the fault off. The loss is simulated before the window and the
  // decoder see the packet, so a second copy is still accepted and parity can still rebuild it.
  if (every_nth(in.faults.drop_every_nth_request, ++in.requests_seen)) {
    record.lost = true;
    return;
  }
  const auto& header = opened.header;
  auto& rx = rx_state(handler, header.session_id);
  // The window check also records the sequence number, so a second copy is counted and not
  // answered. Its time is what makes mirrored() hold for the next second.
  if (rx.window.check(header.seq, header.timestamp, relay_now_us(handler)) != proto::ReplayVerdict::Accepted) {
    ++in.counters.duplicates;
    rx.last_duplicate = std::chrono::steady_clock::now();
    return;
  }
  // A data packet can complete a group whose parity came earlier, which yields the one that was
  // missing. The packet itself is answered first, then the rebuilt one.
  const auto rebuilt = rx.decoder.on_data(header.seq, proto::destination_addr6(header.addr), opened.payload);
  answer_data(arrival, handler, header.session_id, key, header.addr, opened.payload, from);
  // The rebuilt number goes through the same window. If the original arrived already, or turns up
  // late, the request is still answered once. The timestamp is that of the packet that completed
  // the group.
  if (rebuilt &&
      rx.window.check(rebuilt->seq, header.timestamp, relay_now_us(handler)) == proto::ReplayVerdict::Accepted) {
    ++in.counters.rebuilt;
    answer_data(arrival, handler, header.session_id, key, from_addr6(rebuilt->address), rebuilt->payload, from);
  }
}

// Parity itself gets no answer; it can release one lost data packet, which is then answered like a
// normal request. A refused parity copy is counted but does not set last_duplicate, so it does not
// start mirroring.
void RelayPairCore::handle_parity(std::size_t arrival, std::size_t handler, const proto::OpenedPacket& opened,
                                  const proto::SecretKey& key, const asio::ip::udp::endpoint& from) {
  auto& in = *nodes_[arrival];
  const auto& header = opened.header;
  auto& rx = rx_state(handler, header.session_id);
  if (rx.window.check(header.seq, header.timestamp, relay_now_us(handler)) != proto::ReplayVerdict::Accepted) {
    ++in.counters.duplicates;
    return;
  }
  const auto rebuilt = rx.decoder.on_parity(opened.payload);
  if (rebuilt &&
      rx.window.check(rebuilt->seq, header.timestamp, relay_now_us(handler)) == proto::ReplayVerdict::Accepted) {
    ++in.counters.rebuilt;
    answer_data(arrival, handler, header.session_id, key, from_addr6(rebuilt->address), rebuilt->payload, from);
  }
}

// Stands in for the game server: the reply is the payload in reverse byte order, so 01 02 03 comes
// back as 03 02 01. While the client asks for FEC, the reply is also fed to the session's parity
// encoder.
void RelayPairCore::answer_data(std::size_t arrival, std::size_t handler, std::uint32_t session_id,
                                const proto::SecretKey& key, const proto::Ipv4Endpoint& game,
                                std::span<const std::uint8_t> payload, const asio::ip::udp::endpoint& to) {
  auto& out = *nodes_[arrival];
  auto& state = *nodes_[handler];
  std::vector<std::uint8_t> reply(payload.rbegin(), payload.rend());
  const std::uint64_t count = ++out.counters.data_replies;
  // Duplicated replies are two sends of one sealed datagram with the same sequence number, not two
  // separate packets.
  const std::uint64_t seq = emit(arrival, handler, PacketKind::Data, key, session_id, proto::FLAG_DATA,
                                 to_endpoint(game), reply, to, every_nth(out.faults.drop_every_nth_reply, count),
                                 out.faults.duplicate_replies ? 2 : 1, mirrored(handler, session_id));

  // The FEC switch lives in the main session, so a secondary id is first mapped to its owner,
  // while the encoder stays separate for each id.
  const auto owner = state.secondary_owner.find(session_id);
  const auto main_id = owner != state.secondary_owner.end() ? owner->second : session_id;
  const auto session = state.sessions.find(main_id);
  auto& encoder = rx_state(handler, session_id).reply_parity;
  if (session == state.sessions.end() || !session->second.fec_on) {
    // Discards a half-filled group, so replies from before a pause in FEC do not end up in a later
    // parity packet.
    encoder.reset();
    return;
  }
  // Runs for dropped replies as well, which is what lets the client rebuild them. The parity
  // packet is exempt from the drop and duplicate faults and is not mirrored.
  if (auto parity = encoder.push(seq, proto::destination_addr6(game), reply)) {
    ++out.counters.parity_sent;
    emit(arrival, handler, PacketKind::Parity, key, session_id, proto::FLAG_PARITY, std::monostate{}, *parity, to,
         false);
  }
}

bool RelayPairCore::mirrored(std::size_t handler, std::uint32_t session_id) {
  if (!mirror_replies_) {
    return false;
  }
  const auto& last = rx_state(handler, session_id).last_duplicate;
  return last && std::chrono::steady_clock::now() - *last < kDuplicatingFor;
}

// Creates the state on first use. It sits behind a unique_ptr in a map, so a reference stays valid
// while other ids are added, but not across a new handshake or set_down.
RelayRxState& RelayPairCore::rx_state(std::size_t handler, std::uint32_t session_id) {
  auto& slot = nodes_[handler]->rx[session_id];
  if (!slot) {
    slot = std::make_unique<RelayRxState>();
  }
  return *slot;
}

// Tries the id as a main session, then as a secondary one. The at() calls depend on each owner
// entry having its key in a live main session; handle_init and set_down clear both sides together
// to keep that true.
std::optional<proto::SecretKey> RelayPairCore::key_for(std::size_t index, std::uint32_t session_id) const {
  const auto& node = *nodes_[index];
  if (auto session = node.sessions.find(session_id); session != node.sessions.end()) {
    return session->second.key;
  }
  if (auto owner = node.secondary_owner.find(session_id); owner != node.secondary_owner.end()) {
    const auto& keys = node.sessions.at(owner->second).secondary_keys;
    return keys.at(session_id);
  }
  return std::nullopt;
}

std::error_code RelayPairCore::set_down(std::size_t index, bool down) {
  auto& node = *nodes_[index];
  std::error_code error;
  // A repeated call changes nothing and reports success. Opening an already open socket would be
  // an error.
  if (node.down == down) {
    return error;
  }
  if (down) {
    node.socket.close(error);  // the pending receive ends as aborted
    // Clients have to shake hands again after a restart. Faults, counters, records, last_client
    // and next_seq survive, so sequence numbers go on rising instead of starting over.
    node.sessions.clear();
    node.secondary_owner.clear();
    node.rx.clear();
    node.handshake_cache.clear();
    node.handshake_cache_order.clear();
    node.down = true;
    return error;
  }
  node.socket.open(asio::ip::udp::v4(), error);
  if (!error) {
    node.socket.bind(node.local, error);
  }
  // The socket is closed again and down stays true, so the call can simply be repeated.
  if (error) {
    std::error_code ignored;
    node.socket.close(ignored);
    return error;
  }
  node.down = false;
  start_receiving(index);
  return error;
}

// The handler supplies the sequence number and clock, the arrival relay the socket and delay. A
// dropped packet is still sealed, numbered and recorded, which leaves the client the gap a real
// loss would. Several copies make one record.
std::uint64_t RelayPairCore::emit(std::size_t arrival, std::size_t handler, PacketKind kind,
                                  const proto::SecretKey& key, std::uint32_t session_id, std::uint16_t flags,
                                  const proto::Endpoint& addr, std::span<const std::uint8_t> payload,
                                  const asio::ip::udp::endpoint& to, bool dropped, int copies, bool via_peer) {
  auto& state = *nodes_[handler];
  const std::uint64_t seq = state.next_seq++;
  std::array<std::uint8_t, proto::MAX_PACKET> sealed{};
  auto length = proto::seal_packet(key.bytes(), session_id, seq, relay_now_us(handler), flags, addr, payload, sealed);
  if (!length.has_value()) {
    return seq;  // payloads come from valid packets, so this is a reply that cannot exist
  }
  std::vector<std::uint8_t> datagram(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(*length));
  if (!dropped) {
    for (int i = 0; i < copies; ++i) {
      send_later(arrival, datagram, to);
    }
  }
  const auto& peer = *nodes_[peer_of(arrival)];
  // The other route carries the same bytes and so the same sequence number, after that relay's own
  // delay. It is skipped when that relay is down or has heard from no client yet.
  if (via_peer && peer.last_client && !peer.down) {
    const bool peer_drops = dropped || peer.faults.silent;  // a silent relay sends nothing, not even for the other
    if (!peer_drops) {
      send_later(peer_of(arrival), datagram, *peer.last_client);
    }
    record_sent(peer_of(arrival), SentPacket{kind, session_id, seq, datagram, *peer.last_client, peer_drops});
  }
  record_sent(arrival, SentPacket{kind, session_id, seq, std::move(datagram), to, dropped});
  return seq;
}

// Expects the caller to hold the mutex.
void RelayPairCore::send_later(std::size_t index, std::vector<std::uint8_t> datagram,
                               const asio::ip::udp::endpoint& to) {
  const auto delay = nodes_[index]->faults.delay;
  // Without a delay the send happens at once under the caller's lock; taking the non-recursive
  // mutex again here would deadlock. The timer handler below runs later without the lock and has
  // to take it.
  if (delay.count() <= 0) {
    send_now(index, datagram, to);
    return;
  }
  // The handler holds the shared_ptr to its own timer, since destroying the timer would cancel the
  // wait. The delay is fixed here, so later fault changes do not affect packets already waiting.
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([this, index, timer, datagram = std::move(datagram), to](std::error_code error) {
    if (!error && !stopped()) {
      locked([&] { send_now(index, datagram, to); });
    }
  });
}

void RelayPairCore::send_now(std::size_t index, std::span<const std::uint8_t> datagram,
                             const asio::ip::udp::endpoint& to) {
  // A failed send, for instance on the closed socket of a relay that is down, counts as a lost
  // datagram.
  std::error_code ignored;
  nodes_[index]->socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ignored);
}

void RelayPairCore::record_received(std::size_t index, ReceivedPacket record) {
  if (keep_records_) {
    push_bounded(nodes_[index]->received, std::move(record));
  }
}

void RelayPairCore::record_sent(std::size_t index, SentPacket record) {
  if (keep_records_) {
    push_bounded(nodes_[index]->sent, std::move(record));
  }
}

}  // namespace qv::tools
