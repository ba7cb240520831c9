#pragma once
// The machinery behind TestRelayPair: one io_context on its own thread, two loopback sockets, and the
// protocol state of each relay. Everything below runs on that thread under `mutex`, except the accessors
// used by TestRelay, which take `mutex` from the test's thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "proto/fec.hpp"
#include "proto/handshake.hpp"
#include "proto/packet.hpp"
#include "proto/replay_window.hpp"
#include "relay/test_relay.hpp"

namespace qv::tools {

// Receive state of one session id (the main session or a secondary one).
struct RelayRxState {
  proto::ReplayWindow window;
  proto::FecDecoder decoder;       // repairs lost client packets from the client's parity
  proto::FecEncoder reply_parity;  // parity over this session's replies while the client asks for FEC
  std::optional<std::chrono::steady_clock::time_point> last_duplicate;  // a data copy refused by the window
};

struct RelayMainSession {
  proto::SecretKey key;
  bool fec_on = false;  // the FEC byte of the client's last heartbeat
  std::map<std::uint32_t, proto::SecretKey> secondary_keys;
};

struct RelayNode {
  explicit RelayNode(asio::io_context& io) : socket(io) {}

  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint local;
  RelayFaults faults;
  bool down = false;  // the socket is closed

  // Protocol state.
  std::map<std::uint32_t, RelayMainSession> sessions;         // by main session id
  std::map<std::uint32_t, std::uint32_t> secondary_owner;     // secondary id -> main session id
  std::map<std::uint32_t, std::unique_ptr<RelayRxState>> rx;  // by session id
  std::map<std::array<std::uint8_t, proto::HANDSHAKE_PACKET_SIZE>, std::vector<std::uint8_t>> handshake_cache;
  std::deque<std::array<std::uint8_t, proto::HANDSHAKE_PACKET_SIZE>> handshake_cache_order;
  std::uint64_t next_seq = 1;
  std::uint64_t requests_seen = 0;

  // Records for the tests (bounded, oldest dropped first).
  std::deque<ReceivedPacket> received;
  std::deque<SentPacket> sent;
  RelayCounters counters;
  std::optional<asio::ip::udp::endpoint> last_client;
};

class RelayPairCore {
 public:
  explicit RelayPairCore(const TestRelayPair::Options& options);
  ~RelayPairCore();

  void stop();
  bool stopped() const { return stopped_.load(); }

  const proto::Key& public_key() const { return static_keys_.public_key; }

  // Runs `action` on the relays' thread under the lock and waits for it; nothing once stopped.
  void run_on_relay_thread(const std::function<void()>& action);

  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)();
  }

  RelayNode& node(std::size_t index) { return *nodes_[index]; }

  // On the relays' thread, under the lock.
  void send_now(std::size_t index, std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to);
  std::optional<proto::SecretKey> key_for(std::size_t index, std::uint32_t session_id) const;
  // Closes the relay's socket and forgets its sessions, or binds its port again and receives.
  std::error_code set_down(std::size_t index, bool down);

 private:
  void start_receiving(std::size_t index);
  void on_datagram(std::size_t arrival, std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);
  void handle_packet(std::size_t arrival, std::size_t handler, std::span<const std::uint8_t> packet,
                     const asio::ip::udp::endpoint& from, bool forwarded);
  void handle_init(std::size_t arrival, std::span<const std::uint8_t> packet, const proto::PacketHeader& header,
                   const asio::ip::udp::endpoint& from, ReceivedPacket& record);
  void handle_heartbeat(std::size_t arrival, std::size_t handler, const proto::OpenedPacket& opened,
                        const proto::SecretKey& key, const asio::ip::udp::endpoint& from);
  void handle_announce(std::size_t handler, const proto::OpenedPacket& opened);
  void handle_data(std::size_t arrival, std::size_t handler, const proto::OpenedPacket& opened,
                   const proto::SecretKey& key, const asio::ip::udp::endpoint& from, ReceivedPacket& record);
  void handle_parity(std::size_t arrival, std::size_t handler, const proto::OpenedPacket& opened,
                     const proto::SecretKey& key, const asio::ip::udp::endpoint& from);
  void answer_data(std::size_t arrival, std::size_t handler, std::uint32_t session_id, const proto::SecretKey& key,
                   const proto::Ipv4Endpoint& game, std::span<const std::uint8_t> payload,
                   const asio::ip::udp::endpoint& to);
  RelayRxState& rx_state(std::size_t handler, std::uint32_t session_id);
  std::uint64_t relay_now_us(std::size_t index) const;
  // Whether a session's replies go out on both routes (Options::mirror_replies).
  bool mirrored(std::size_t handler, std::uint32_t session_id);
  // Seals, records and sends (after the relay's delay) or drops one packet; returns its sequence number.
  // `via_peer`: the same datagram also leaves the other relay, to the client endpoint that relay knows.
  std::uint64_t emit(std::size_t arrival, std::size_t handler, PacketKind kind, const proto::SecretKey& key,
                     std::uint32_t session_id, std::uint16_t flags, const proto::Endpoint& addr,
                     std::span<const std::uint8_t> payload, const asio::ip::udp::endpoint& to, bool dropped,
                     int copies = 1, bool via_peer = false);
  void send_later(std::size_t index, std::vector<std::uint8_t> datagram, const asio::ip::udp::endpoint& to);
  void record_received(std::size_t index, ReceivedPacket record);
  void record_sent(std::size_t index, SentPacket record);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<std::unique_ptr<RelayNode>, 2> nodes_;
  asio::steady_timer lifetime_;
  proto::StaticKeypair static_keys_;
  mutable std::mutex mutex_;
  bool keep_records_;
  bool mirror_replies_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> thread_finished_{false};
  std::array<std::array<std::uint8_t, 2048>, 2> buffers_{};  // larger than any valid datagram
  std::thread thread_;
};

}  // namespace qv::tools
