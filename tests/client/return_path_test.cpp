/*
 * Runs the return path loop against real loopback sockets: two plain peers play the relays and
 * send datagrams to the client's sockets, and accepted replies end up in an in-memory interceptor.
 * The loop works concurrently with the test, so a test waits for an injection, a counter or the
 * end of the task before it checks what was dropped, counted or logged. Both routes share one
 * duplicate check, so the sequence numbers a test picks matter across routes.
 */
#include "client/return_path.hpp"

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "loopback_fixture.hpp"
#include "proto/fec.hpp"
#include "testing/memory_interceptor.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::PlainPeer;

constexpr const char* kTarget = "quorvantelis_client::multipath";
const proto::Ipv4Endpoint kServer{{203, 0, 113, 10}, 27015};
const UdpEndpoint kServerEndpoint(asio::ip::make_address_v4("203.0.113.10"), 27015);

class ReturnPathTest : public ::testing::Test {
 protected:
  void SetUp() override { start(system_clock()); }
  // The loop has to be stopped first, since it holds its own reference to the interceptor. A count
  // of 1 afterwards means that the fixture's pointer is the last one.
  void TearDown() override {
    test::stop_task(runtime, task, client);
    EXPECT_EQ(interceptor.use_count(), 1) << "the return path still holds the interceptor after its join";
  }

  // Also used in mid-test to swap the clock, so the old loop is ended before its client is
  // replaced. On the first call there is neither a task nor a client yet. The interceptor, the log
  // and the relays carry over.
  void start(std::shared_ptr<const Clock> clock) {
    test::stop_task(runtime, task, client);
    client = test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint(), std::move(clock));
    ASSERT_TRUE(client);
    task = async::spawn(runtime.executor(), return_path_loop(running, client, interceptor));
  }

  // Sends a packet sealed with the main session key from the relay of `route`.
  void reply(Route route, std::uint64_t seq, std::string_view payload, proto::Endpoint addr = kServer,
             std::uint16_t flags = proto::FLAG_DATA, std::uint64_t timestamp = 0) {
    // With the default timestamp of 0 a reply is not refused for its age, so just the test about
    // stale replies needs real timestamps.
    send(route, test::seal(client->current_session_key(), test::kSessionId, seq, timestamp, flags, addr,
                           test::bytes_of(payload)));
  }
  void send(Route route, std::span<const std::uint8_t> datagram) {
    (route == Route::A ? relay_a : relay_b).send_to(datagram, test::client_endpoint(*client, route));
  }
  // A valid reply that marks the end of what a test sent before it: once it is injected, everything
  // sent before it on the same route has been handled.
  void sentinel(Route route, std::uint64_t seq) {
    // Read before sending: the loop may inject the sentinel at once, and a count taken later would
    // make the wait expect one more. The count does not tell replies apart, so a test waits for
    // its own expected injections before it calls this.
    const std::size_t before = interceptor->injected_count();
    reply(route, seq, "sentinel");
    ASSERT_TRUE(interceptor->wait_for_injected(before + 1, 5s));
  }
  std::vector<std::string> injected_payloads() const { return test::injected_payloads(*interceptor); }

  // Members are destroyed in reverse order, so the task and the client go before the relays and
  // the runtime they use, and the log capture goes last.
  LogCapture log;
  test::Runtime runtime;
  PlainPeer relay_a;
  PlainPeer relay_b;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<MemoryInterceptor> interceptor = std::make_shared<MemoryInterceptor>();
  std::shared_ptr<MultipathClient> client;
  async::Task task;
};

TEST_F(ReturnPathTest, InjectsAuthenticatedRepliesFromTheirGameServer) {
  reply(Route::A, 1, "pong");
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  const auto injected = interceptor->injected();
  EXPECT_EQ(std::string(injected[0].payload.begin(), injected[0].payload.end()), "pong");
  // The source is the game server named inside the sealed packet, not the loopback address of the
  // relay that sent the datagram.
  EXPECT_EQ(injected[0].from, kServerEndpoint);
  EXPECT_EQ(client->rx_count(Route::A), 1u);
  EXPECT_EQ(client->rx_count(Route::B), 0u);
}

TEST_F(ReturnPathTest, JunkIsDroppedWithoutCountingAndBadTagsAreLoggedOncePerSecond) {
  // Three kinds of junk follow: a datagram too short to be a packet, one that does not start with
  // the magic bytes, and twenty that are well formed but sealed with a different key.
  send(Route::A, std::vector<std::uint8_t>(7, 'Q'));
  std::vector<std::uint8_t> wrong_magic(60, 0x00);
  send(Route::A, wrong_magic);
  for (std::uint64_t seq = 1; seq <= 20; ++seq) {
    send(Route::A,
         test::seal(test::test_key(99), test::kSessionId, seq, 0, proto::FLAG_DATA, kServer, test::bytes_of("forged")));
  }
  sentinel(Route::A, 100);
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"sentinel"}));
  // Just the sentinel counts, so forged traffic cannot make a route look alive.
  EXPECT_EQ(client->rx_count(Route::A), 1u);
  EXPECT_EQ(log.count_exact(kTarget,
                            "Discarded unauthenticated return packet: Authentication failed: invalid MAC "
                            "tag (possible spoofing or corruption)"),
            1u);
}

TEST_F(ReturnPathTest, DatagramsLongerThanAPacketAreDroppedUnread) {
  // A sealed packet with bytes after it: cut to 1500 bytes it would be read, and fail, as a packet.
  auto oversized = test::seal(client->current_session_key(), test::kSessionId, 1, 0, proto::FLAG_DATA, kServer,
                              std::vector<std::uint8_t>(1400, 0x5A));
  // Longer than a packet may be, though its first part is a genuine one.
  oversized.resize(1600, 0x5A);
  send(Route::A, oversized);
  // The shortest length that must be refused.
  std::vector<std::uint8_t> one_too_long(proto::MAX_PACKET + 1, 0x5A);
  send(Route::B, one_too_long);
  sentinel(Route::A, 2);
  sentinel(Route::B, 3);
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"sentinel", "sentinel"}));
  EXPECT_EQ(client->rx_count(Route::A), 1u);
  EXPECT_EQ(client->rx_count(Route::B), 1u);
  // A failed tag check would have logged a "Discarded" line, so its absence shows that neither
  // datagram got that far.
  EXPECT_EQ(log.count("Discarded"), 0u);
}

TEST_F(ReturnPathTest, UnknownSessionIsDiscardedWithADebugLine) {
  // The key is the right one, so the session number alone causes the drop. The sentinel then
  // reuses sequence number 1 and is accepted: the stray packet did not use it up.
  send(Route::B,
       test::seal(client->current_session_key(), 999, 1, 0, proto::FLAG_DATA, kServer, test::bytes_of("stray")));
  sentinel(Route::B, 1);
  EXPECT_EQ(log.count_exact(kTarget, "Discarded packet for unknown session 999"), 1u);
  EXPECT_EQ(client->rx_count(Route::B), 1u);  // the sentinel only
}

TEST_F(ReturnPathTest, HeartbeatReplyUpdatesOnlyTheRouteItCameIn) {
  const MonoTime sent = client->clock().steady_now();
  // Probe 77 is recorded on both routes, so a reply credited to the wrong one, or to both, would
  // show in the counts.
  client->stats(Route::A).with([&](RouteStats& stats) { stats.record_probe_sent(77, sent); });
  client->stats(Route::B).with([&](RouteStats& stats) { stats.record_probe_sent(77, sent); });
  std::vector<std::uint8_t> payload(16, 0xEE);  // bytes 0 to 7 carry anything
  // The probe number fills bytes 8 to 15 with the highest byte first, so 77 goes into byte 15.
  for (int i = 0; i < 8; ++i) {
    payload[8 + i] = i == 7 ? 77 : 0;
  }
  send(Route::B, test::seal(client->current_session_key(), test::kSessionId, 1, 0, proto::FLAG_HEARTBEAT,
                            std::monostate{}, payload));
  const auto replies = [&](Route route) {
    return client->stats(route).with([](RouteStats& s) { return s.replies(); });
  };
  // Heartbeat replies are not injected, so the test waits for the reply counter instead of the
  // interceptor.
  ASSERT_TRUE(tools::wait_until([&] { return replies(Route::B) == 1; }, 5s));
  EXPECT_EQ(replies(Route::A), 0u);
  EXPECT_EQ(client->rx_count(Route::B), 1u);
  EXPECT_EQ(interceptor->injected_count(), 0u);
}

TEST_F(ReturnPathTest, DuplicateFromTheOtherRouteIsInjectedOnce) {
  reply(Route::A, 5, "once");
  // The two routes use separate sockets with no order between them, so the first copy must be
  // through before the second is sent.
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  reply(Route::B, 5, "once");
  sentinel(Route::B, 6);
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"once", "sentinel"}));
  EXPECT_EQ(log.count_exact(kTarget, "Discarded Duplicate incoming response packet seq=5"), 1u);
  EXPECT_EQ(client->rx_count(Route::A), 1u);
  // The discarded copy still counts as received, since it proves that route B works; the sentinel
  // is the other one.
  EXPECT_EQ(client->rx_count(Route::B), 2u);
}

TEST_F(ReturnPathTest, ReplyWithoutGameServerIsCountedButNotInjected) {
  // An empty address and port 0 each leave no server to inject from. Both packets are authentic,
  // so they count as received along with the sentinel.
  reply(Route::A, 1, "nowhere", proto::Ipv4Endpoint{});
  reply(Route::A, 2, "port zero", proto::Ipv4Endpoint{{203, 0, 113, 10}, 0});
  sentinel(Route::A, 3);
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"sentinel"}));
  EXPECT_EQ(client->rx_count(Route::A), 3u);
}

TEST_F(ReturnPathTest, HandshakeResponseWithoutAHandshakeIsDroppedSilently) {
  // Carries the marks of a handshake response, which the loop must set apart before any session or
  // tag check could log a line about it.
  std::vector<std::uint8_t> response(96, 0);
  response[0] = 'Q';
  response[1] = 'V';
  response[3] = 0x20;
  send(Route::A, response);
  log.clear();
  sentinel(Route::A, 1);
  EXPECT_EQ(log.lines().size(), 0u);
  EXPECT_EQ(client->rx_count(Route::A), 1u);
}

// The members of one parity group of replies from kServer, and their parity payload.
struct ReplyGroup {
  // The lengths differ (5, 11, 7 and 17 bytes), so a rebuilt member must also get its own length
  // back, not that of the longest.
  std::vector<std::string> payloads{"alpha", "bravo-bravo", "charlie", "delta-delta-delta"};
  std::vector<std::uint8_t> parity;
  explicit ReplyGroup(std::uint64_t first_seq) {
    proto::FecEncoder encoder;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // The encoder returns a parity payload when a group is full, here on the fourth push. The
      // server address goes in with each payload, which lets a rebuilt reply name its sender.
      if (auto made = encoder.push(first_seq + i, proto::destination_addr6(kServer), test::bytes_of(payloads[i]))) {
        parity.assign(made->begin(), made->end());
      }
    }
  }
};

TEST_F(ReturnPathTest, LostReplyIsRebuiltFromParityAndItsLateCopyIsADuplicate) {
  const ReplyGroup group(10);
  ASSERT_FALSE(group.parity.empty());
  // Sequence number 12, "charlie", is held back. The parity packet has a number of its own, 14,
  // and its arrival triggers the rebuild, so "charlie" comes last.
  reply(Route::A, 10, group.payloads[0]);
  reply(Route::A, 11, group.payloads[1]);
  reply(Route::A, 13, group.payloads[3]);
  send(Route::A, test::seal(client->current_session_key(), test::kSessionId, 14, 0, proto::FLAG_PARITY,
                            std::monostate{}, group.parity));
  ASSERT_TRUE(interceptor->wait_for_injected(4, 5s));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"alpha", "bravo-bravo", "delta-delta-delta", "charlie"}));
  EXPECT_EQ(interceptor->injected()[3].from, kServerEndpoint);  // the rebuilt reply knows its server
  EXPECT_EQ(log.count_exact(kTarget, "Rebuilt lost response packet seq=12 from parity"), 1u);

  // The rebuild has marked 12 as received, so the late original is refused. The fifth injection is
  // the sentinel.
  reply(Route::A, 12, group.payloads[2]);
  sentinel(Route::A, 15);
  EXPECT_EQ(interceptor->injected_count(), 5u);
  EXPECT_EQ(log.count_exact(kTarget, "Discarded Duplicate incoming response packet seq=12"), 1u);
}

TEST_F(ReturnPathTest, ParityArrivingFirstWaitsAndTheRebuiltReplyFollowsTheMemberThatCompletedIt) {
  const ReplyGroup group(20);
  send(Route::B, test::seal(client->current_session_key(), test::kSessionId, 24, 0, proto::FLAG_PARITY,
                            std::monostate{}, group.parity));
  reply(Route::B, 20, group.payloads[0]);
  reply(Route::B, 21, group.payloads[1]);
  // The third member to arrive leaves a single gap, 22, which the waiting parity can fill. This
  // member is injected before the reply it helps to rebuild.
  reply(Route::B, 23, group.payloads[3]);
  ASSERT_TRUE(interceptor->wait_for_injected(4, 5s));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"alpha", "bravo-bravo", "delta-delta-delta", "charlie"}));
}

TEST_F(ReturnPathTest, StopsWhenTheRunningFlagIsCleared) {
  // Cleared before the first reply is sent, so a reply that is still received must not be
  // injected.
  running->store(false);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    reply(Route::A, seq, "late");
    reply(Route::B, seq, "late");
  }
  EXPECT_TRUE(tools::wait_until([&] { return task.finished(); }, 5s));
  EXPECT_EQ(interceptor->injected_count(), 0u);
}

TEST_F(ReturnPathTest, SteppedWallClockDoesNotMakeRepliesStale) {
  // The relays' timestamps follow the real wall clock; the client's wall clock jumps an hour after start.
  auto clock = std::make_shared<test::ManualClock>(SystemClock().system_now_us(), /*follow_real_steady=*/true);
  // The clock is handed over when the client is made, so the client from SetUp has to be replaced.
  // This clock's steady time follows the real one, so timeouts and ages still advance.
  start(clock);
  reply(Route::A, 1, "before", kServer, proto::FLAG_DATA, SystemClock().system_now_us());
  ASSERT_TRUE(interceptor->wait_for_injected(1, 5s));
  clock->step_system(1h);
  reply(Route::A, 2, "after", kServer, proto::FLAG_DATA, SystemClock().system_now_us());
  // Reply 2 may be handled before or after this step, as nothing waits in between. Either way the
  // client's wall clock is off, one hour ahead or two behind, and the reply must pass.
  clock->step_system(-3h);
  reply(Route::A, 3, "after back", kServer, proto::FLAG_DATA, SystemClock().system_now_us());
  ASSERT_TRUE(interceptor->wait_for_injected(3, 5s));
  EXPECT_LT(client->since_last_rx(), 1s);  // the silence test does not see the step either

  // A reply that really is more than 5 s old is still refused.
  reply(Route::A, 4, "stale", kServer, proto::FLAG_DATA, SystemClock().system_now_us() - 6'000'000);
  sentinel(Route::A, 5);
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"before", "after", "after back", "sentinel"}));
  EXPECT_EQ(log.count_exact(kTarget, "Discarded TooOld incoming response packet seq=4"), 1u);
}

}  // namespace
}  // namespace qv::client
