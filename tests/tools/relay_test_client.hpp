/*
 * Plays the client side of the tunnel step by step, under the test's control. handshake() yields a
 * session key, seal() makes a packet with it, send() puts the bytes on the wire and receive()
 * polls for what comes back. The key is not kept in the client but passed to each seal(), so a
 * test can seal for another session or key; the sequence counter is shared by them all. There is
 * no locking, so one client belongs to one thread.
 */
#pragma once
// A hand-made tunnel client for the relay tests: a loopback socket and the proto API, nothing more.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "proto/handshake.hpp"
#include "proto/packet.hpp"
#include "relay/test_relay.hpp"

namespace qv::tools::testing {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Taken from a block reserved for documentation, so it names no real host.
inline const proto::Ipv4Endpoint kGameServer{{198, 51, 100, 7}, 3074};

inline std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class TestClient {
 public:
  explicit TestClient(std::uint32_t session_id = 0x1234) : socket_(io_), session_id_(session_id) {
    socket_.open(udp::v4());
    // Port 0 lets the system pick a free port, so several clients can exist at once. The socket is
    // non-blocking so that receive() can keep to its deadline.
    socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket_.non_blocking(true);
  }

  std::uint32_t session_id() const { return session_id_; }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  void send(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to);
  }

  // The next datagram and its sender, or nothing within `timeout`.
  std::optional<std::pair<Bytes, udp::endpoint>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    for (;;) {
      std::error_code error;
      // An error, including "nothing there yet", means another try until the deadline. The
      // deadline is checked after the read, so even a zero timeout reads once.
      const auto size = socket_.receive_from(asio::buffer(buffer), from, 0, error);
      if (!error) {
        return std::make_pair(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), from);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Success takes the whole timeout; a datagram that does arrive is consumed and lost to the
  // caller.
  bool nothing_within(std::chrono::milliseconds timeout) { return !receive(timeout).has_value(); }

  // A handshake with one relay; the init it sent and the response it got.
  struct Handshake {
    proto::SecretKey key;
    Bytes init;
    Bytes response;
  };
  // Takes the next datagram as the response, whoever sent it, so no earlier reply may still be
  // waiting in the socket.
  std::optional<Handshake> handshake(const proto::Key& relay_key, const udp::endpoint& relay) {
    Bytes init(proto::HANDSHAKE_PACKET_SIZE);
    auto started = proto::handshake_init(relay_key, session_id_, init);
    EXPECT_TRUE(started.has_value());
    send(init, relay);
    auto response = receive();
    if (!response) {
      return std::nullopt;
    }
    auto key = proto::handshake_finish(started->state, response->first);
    EXPECT_TRUE(key.has_value());
    if (!key.has_value()) {
      return std::nullopt;
    }
    return Handshake{*key, std::move(init), std::move(response->first)};
  }

  Bytes seal(const proto::SecretKey& key, std::uint32_t session, std::uint16_t flags,
             std::span<const std::uint8_t> payload, const proto::Endpoint& addr = std::monostate{},
             std::optional<std::uint64_t> seq = std::nullopt) {
    Bytes out(proto::MAX_PACKET);
    // The counter moves on even when `seq` is given: with the counter at 5 and `seq` 1, the packet
    // carries 1 and next_seq() then returns 6.
    auto length =
        proto::seal_packet(key.bytes(), session, seq.value_or(next_seq_++), now_us(), flags, addr, payload, out);
    EXPECT_TRUE(length.has_value());
    out.resize(*length);
    return out;
  }

  std::uint64_t next_seq() const { return next_seq_; }

  // Wraps a packet that is already sealed, without touching it, so no key or session is needed.
  static Bytes forward_frame(std::span<const std::uint8_t> packet) {
    Bytes frame(proto::MAX_FORWARD_FRAME);
    auto length = proto::write_forward_frame(packet, frame);
    frame.resize(*length);
    return frame;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  udp::socket socket_;
  std::uint32_t session_id_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace qv::tools::testing
