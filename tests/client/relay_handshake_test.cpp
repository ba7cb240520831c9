#include "client/relay_handshake.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_fixture.hpp"
#include "proto/handshake.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

// Relays that never answer, while something keeps feeding replies that look like handshake responses but
// fail the check: every attempt still ends at its deadline, so the run ends after five of them.
TEST(HandshakeDeadline, AStreamOfBogusRepliesDoesNotStretchTheAttempts) {
  test::Runtime runtime;
  test::PlainPeer relay_a;
  test::PlainPeer relay_b;
  auto client = test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint());
  ASSERT_TRUE(client);
  auto channel = async::make_channel<HandshakeReply>(runtime.executor());
  std::atomic<bool> flooding{true};
  std::thread flood([&flooding, sender = std::move(channel.sender)] {
    HandshakeReply bogus{Route::A, std::vector<std::uint8_t>(proto::HANDSHAKE_PACKET_SIZE, 0)};
    bogus.datagram[0] = 'Q';
    bogus.datagram[1] = 'V';
    bogus.datagram[3] = 0x20;
    // Faster than they can be checked, so one is always queued when a deadline passes (in bursts: a
    // Windows sleep lasts a millisecond at least). Stops by itself long after five attempts would be over,
    // so a handshake that ignores its deadlines shows as too slow instead of hanging.
    const auto stop_at = std::chrono::steady_clock::now() + 8s;
    while (flooding && std::chrono::steady_clock::now() < stop_at) {
      for (int i = 0; i < 200; ++i) {
        sender.send(bogus);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto result =
      runtime.run(handshake_relays(client, proto::generate_static_keypair().public_key, channel.receiver, false));
  const auto took = std::chrono::steady_clock::now() - start;
  flooding = false;
  flood.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Handshake timed out waiting for relay response");
  EXPECT_LT(took, 5s);  // five attempts of 500 ms; one that waited for the stream to end would take 8 s
  EXPECT_EQ(relay_a.receive_all().size(), 5u);
  EXPECT_EQ(relay_b.receive_all().size(), 5u);
}

}  // namespace
}  // namespace qv::client
