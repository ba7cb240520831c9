#pragma once
// Loopback pieces for the client tests: a running io_context, plain UDP sockets that stand in for relays
// and record what the client sends, and a client wired to them.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "client/multipath_client.hpp"
#include "client_test_support.hpp"
#include "common/async/task.hpp"
#include "proto/packet.hpp"
#include "relay/test_relay.hpp"
#include "testing/memory_interceptor.hpp"
#include "testing/runtime.hpp"

namespace qv::client::test {

using Runtime = tools::Runtime;

inline asio::ip::udp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// A UDP socket on 127.0.0.1 with an ephemeral port, read synchronously by the test.
class PlainPeer {
 public:
  PlainPeer() : socket_(io_, loopback(0)) { socket_.non_blocking(true); }

  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // The next datagram, or nothing when none comes within `timeout`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
      std::error_code ec;
      const std::size_t length = socket_.receive_from(asio::buffer(buffer), last_sender_, 0, ec);
      if (!ec) {
        buffer.resize(length);
        return buffer;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Everything that arrives until the socket has been quiet for `quiet`.
  std::vector<std::vector<std::uint8_t>> receive_all(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::vector<std::vector<std::uint8_t>> all;
    while (auto datagram = receive(quiet)) {
      all.push_back(std::move(*datagram));
    }
    return all;
  }
  void send_to(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to);
  }
  const asio::ip::udp::endpoint& last_sender() const { return last_sender_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint last_sender_;
};

inline constexpr std::uint32_t kSessionId = 0x5151'0001;

inline proto::SecretKey test_key(std::uint8_t seed) {
  proto::Key bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return proto::SecretKey(bytes);
}

inline std::shared_ptr<MultipathClient> make_client(const asio::any_io_executor& executor,
                                                    const asio::ip::udp::endpoint& route_a,
                                                    const asio::ip::udp::endpoint& route_b,
                                                    std::shared_ptr<const Clock> clock = system_clock(),
                                                    RedundancyMode mode = RedundancyMode::Default) {
  MultipathOptions options;
  options.route_a = route_a;
  options.route_b = route_b;
  options.session_id = kSessionId;
  options.initial_key = test_key(1);
  options.mode = mode;
  options.clock = std::move(clock);
  options.bind_address = loopback(0);
  auto client = MultipathClient::create(executor, std::move(options));
  return client ? *client : nullptr;
}

// The client's socket of `route` as a loopback endpoint a test peer can send to.
inline asio::ip::udp::endpoint client_endpoint(MultipathClient& client, Route route) {
  return client.socket(route).local_endpoint();
}

// A relay packet as the test reads it: forward frame removed, opened with `key` when one is given.
struct Received {
  bool forwarded = false;
  proto::PacketHeader header;
  std::vector<std::uint8_t> payload;
};

inline std::optional<Received> open_received(std::span<const std::uint8_t> datagram, const proto::SecretKey& key) {
  Received received;
  if (datagram.size() >= 2 && datagram[0] == 'Q' && datagram[1] == 'F') {
    received.forwarded = true;
    datagram = datagram.subspan(2);
  }
  auto opened = proto::open_packet(key.bytes(), datagram);
  if (!opened) {
    return std::nullopt;
  }
  received.header = opened->header;
  received.payload.assign(opened->payload.begin(), opened->payload.end());
  return received;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> seal(const proto::SecretKey& key, std::uint32_t session_id, std::uint64_t seq,
                                      std::uint64_t timestamp, std::uint16_t flags, const proto::Endpoint& addr,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(proto::MAX_PACKET);
  auto length = proto::seal_packet(key.bytes(), session_id, seq, timestamp, flags, addr, payload, packet);
  packet.resize(length ? *length : 0);
  return packet;
}

// The payloads injected so far, as text.
inline std::vector<std::string> injected_payloads(const MemoryInterceptor& interceptor) {
  std::vector<std::string> payloads;
  for (const auto& injected : interceptor.injected()) {
    payloads.emplace_back(injected.payload.begin(), injected.payload.end());
  }
  return payloads;
}

}  // namespace qv::client::test

namespace qv::client::test {

// Aborts every task, joins them, and checks that nothing of them holds the client any more: a joined task
// has left nothing running (the return path's receive loops included).
inline void stop_tasks(Runtime& runtime, std::initializer_list<async::Task*> tasks,
                       const std::shared_ptr<MultipathClient>& client) {
  for (async::Task* task : tasks) {
    task->abort();
  }
  for (async::Task* task : tasks) {
    runtime.run(task->join());
  }
  if (client) {
    EXPECT_EQ(client.use_count(), 1) << "something still holds the client after its tasks were joined";
  }
}

inline void stop_task(Runtime& runtime, async::Task& task, const std::shared_ptr<MultipathClient>& client) {
  stop_tasks(runtime, {&task}, client);
}

}  // namespace qv::client::test
