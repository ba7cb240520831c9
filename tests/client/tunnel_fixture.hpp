#pragma once
// End-to-end pieces: a client against the loopback test relay pair, with the first handshake done the way
// the tunnel task does it, and the return path and keepalive loop running.

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "client/dispatch.hpp"
#include "client/keepalive.hpp"
#include "client/relay_handshake.hpp"
#include "client/return_path.hpp"
#include "common/async/task.hpp"
#include "loopback_fixture.hpp"
#include "relay/test_relay.hpp"
#include "testing/memory_interceptor.hpp"

namespace qv::client::test {

class TunnelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_tasks();
    EXPECT_EQ(interceptor.use_count(), 1) << "a task still holds the interceptor after its join";
    if (HasFailure()) {
      for (const auto& line : log.lines()) {
        std::printf("  | %s\n", line.c_str());
      }
    }
  }

  void make_client(RedundancyMode mode = RedundancyMode::Default) {
    client = test::make_client(runtime.executor(), relays.a().endpoint(), relays.b().endpoint(), clock, mode);
    ASSERT_TRUE(client);
  }

  // The first handshake: path receive tasks feed the replies until the handshake is over, and are gone
  // before anything else reads the sockets.
  qv::Result<proto::SecretKey, proto::TunnelError> first_handshake() {
    auto channel = async::make_channel<HandshakeReply>(runtime.executor());
    auto paths = spawn_path_tasks(runtime.executor(), channel.sender, client);
    { auto dropped = std::move(channel.sender); }
    auto result = runtime.run(handshake_relays(client, relays.public_key(), channel.receiver, false));
    for (auto& path : paths) {
      path.abort();
      runtime.run(path.join());
    }
    return result;
  }

  void start_return_path() {
    return_path = async::spawn(runtime.executor(), return_path_loop(running, client, interceptor));
  }
  void start_keepalive() {
    keepalive = async::spawn(
        runtime.executor(),
        keepalive_loop(client, relays.public_key(), std::chrono::milliseconds(200), std::chrono::seconds(5)));
  }
  // Handshake, return path and keepalive, as a running tunnel has them.
  void start_tunnel(RedundancyMode mode = RedundancyMode::Default) {
    make_client(mode);
    ASSERT_TRUE(first_handshake().has_value());
    start_return_path();
    start_keepalive();
  }
  void stop_tasks() { test::stop_tasks(runtime, {&keepalive, &return_path}, client); }

  std::uint64_t dispatch_text(const UdpEndpoint& to, std::string_view text) {
    const auto payload = bytes_of(text);
    auto seq = dispatch_packet(*client, to, payload);
    EXPECT_TRUE(seq.has_value());
    return seq ? *seq : 0;
  }
  std::vector<std::string> injected_payloads() const { return test::injected_payloads(*interceptor); }

  LogCapture log;
  tools::TestRelayPair relays;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(SystemClock().system_now_us(), true);
  Runtime runtime{2};
  std::shared_ptr<MultipathClient> client;
  std::shared_ptr<MemoryInterceptor> interceptor = std::make_shared<MemoryInterceptor>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  async::Task return_path;
  async::Task keepalive;
};

}  // namespace qv::client::test
