/*
 * Runs the keepalive loop against UDP sockets on the loopback interface and examines the
 * heartbeats that arrive. One test checks that both routes carry the same sequence number on each
 * tick and that the probes are recorded alike; the other checks how often send failures are
 * logged. Each test stops and joins the loop before it ends, so that nothing still holds the
 * client.
 */
#include "client/keepalive.hpp"

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "loopback_fixture.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

TEST(KeepaliveHeartbeats, OnePerRouteAndTickWithTheSameNumberAndTheFecByte) {
  test::Runtime runtime;
  test::PlainPeer relay_a;
  test::PlainPeer relay_b;
  auto client = test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint(), system_clock(),
                                  RedundancyMode::Fec);
  ASSERT_TRUE(client);
  async::Task task = async::spawn(runtime.executor(), keepalive_loop(client, std::nullopt, 200ms, 5s));

  std::vector<test::Received> on_a;
  std::vector<test::Received> on_b;
  for (int i = 0; i < 2; ++i) {
    auto a = relay_a.receive();
    auto b = relay_b.receive();
    ASSERT_TRUE(a && b);
    // Opening with the session key also authenticates the datagram; the first received on each
    // side are paired by index below.
    on_a.push_back(*test::open_received(*a, client->current_session_key()));
    on_b.push_back(*test::open_received(*b, client->current_session_key()));
  }
  // The loop is joined before the probe lists are read, since a tick between the two reads could
  // lengthen one list and not the other.
  test::stop_task(runtime, task, client);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(on_a[i].header.flags, proto::FLAG_HEARTBEAT);
    EXPECT_EQ(on_a[i].header.seq, on_b[i].header.seq);
    EXPECT_EQ(on_a[i].header.addr, proto::Ipv4Endpoint{});
    EXPECT_FALSE(on_a[i].forwarded);
    EXPECT_TRUE(on_b[i].forwarded);  // route B is not the egress route
  }
  // The first heartbeat goes before the first policy tick has switched parity on.
  EXPECT_EQ(on_a[0].payload, std::vector<std::uint8_t>{0});
  // The payload is a single byte telling whether parity is on, which has changed by the second
  // heartbeat.
  EXPECT_EQ(on_a[1].payload, std::vector<std::uint8_t>{1});
  EXPECT_EQ(on_a[1].header.seq, on_a[0].header.seq + 1);

  const auto seqs = [&](Route route) {
    return client->stats(route).with([](RouteStats& stats) {
      std::vector<std::uint64_t> numbers;
      for (std::size_t i = 0; i < stats.probe_count(); ++i) {
        numbers.push_back(stats.probe(i).seq);
      }
      return numbers;
    });
  };
  EXPECT_EQ(seqs(Route::A), seqs(Route::B));
  // At least two, because further ticks may have run before the loop was stopped.
  EXPECT_GE(seqs(Route::A).size(), 2u);
}

TEST(KeepaliveHeartbeats, ASendFailureIsLoggedOncePerSecondPerRoute) {
  test::LogCapture log;
  test::Runtime runtime;
  test::PlainPeer relay_a;
  // The rate limit reads the client's clock, which moves only when told; the loop ticks on real time.
  auto clock = std::make_shared<test::ManualClock>();
  // Port 0 cannot be sent to, so every heartbeat on route B fails without leaving the host.
  auto client = test::make_client(runtime.executor(), relay_a.endpoint(), test::loopback(0), clock);
  ASSERT_TRUE(client);
  async::Task task = async::spawn(runtime.executor(), keepalive_loop(client, std::nullopt, 10ms, 5s));
  // Ticks are counted by arrivals on route A, as route B delivers nothing. A failed ASSERT leaves
  // only this lambda, not the whole test.
  const auto ticks = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(relay_a.receive());
    }
  };
  ticks(5);
  // Several sends have failed by now, but the manual clock has not moved, so they all fall within
  // the same second and yield one line.
  EXPECT_EQ(log.count("Failed to send heartbeat on Route B: "), 1u);
  // A full second lets exactly one more line through, however many ticks follow.
  clock->advance(1s);
  ticks(5);
  const auto failures = log.matching("Failed to send heartbeat on Route B: ");
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find(" WARN "), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find(" (os error "), std::string::npos) << failures[0];
  EXPECT_EQ(log.count("Failed to send heartbeat on Route A"), 0u);
  test::stop_task(runtime, task, client);
}

}  // namespace
}  // namespace qv::client
