#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "smartdns/dns_clients.hpp"
#include "smartdns/server_fixture.hpp"

namespace qv::smartdns {
namespace {

using std::chrono::milliseconds;
using testing::Bytes;
using testing::TcpClient;
using testing::UdpClient;
using tools::FakeDnsBehaviour;
using tools::FakeRecord;
using tools::wait_until;

class SmartDnsTcpTest : public testing::ServerFixture {};

TEST_F(SmartDnsTcpTest, ATruncatedAnswerIsAskedAgainOverTcpAndArrivesWhole) {
  // At 900 bytes the answer is past the 512 that a client without EDNS takes over UDP, so that
  // client gets it cut while the cache keeps it whole.
  const FakeDnsBehaviour big{.answers = {FakeRecord::a("93.184.216.34")}, .pad_to = 900};
  upstream().set_behaviour(big);
  const auto local = start();
  const Bytes query = testing::query(0x0C0C, "big.example.com", 1);
  UdpClient udp(local);
  auto cut = udp.ask(query);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(is_truncated(read_u16(*cut, 2)));

  TcpClient tcp(local);
  auto whole = tcp.ask(query);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, tools::build_fake_response(query, big));
  EXPECT_EQ(upstream().queries_received(), 1u);  // the whole answer came from the cache
}

TEST_F(SmartDnsTcpTest, WhatUdpCannotCarryIsFetchedFromTheUpstreamsOverTcp) {
  // The query offers 1232 bytes and the answer is padded to 3000. The truncation flag belongs to
  // the upstream's UDP answer; its TCP answer is expected without it.
  const FakeDnsBehaviour cut_short{.answers = {FakeRecord::a("93.184.216.34")}, .truncated = true, .pad_to = 3000};
  upstream().set_behaviour(cut_short);
  const auto local = start();
  const Bytes query = testing::edns_query(0x0D0D, "huge.example.com", 1, 1232);
  UdpClient udp(local);
  auto cut = udp.ask(query);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(is_truncated(read_u16(*cut, 2)));  // passed on as the upstream sent it, and not cached

  TcpClient tcp(local);
  auto whole = tcp.ask(query);
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(is_truncated(read_u16(*whole, 2)));
  EXPECT_GE(whole->size(), 3000u);
  EXPECT_EQ(upstream().tcp_queries_received(), 1u);
  EXPECT_EQ(upstream().received().back(), query);  // forwarded unchanged
  ASSERT_TRUE(resolver_->cache->get(CacheKey{"huge.example.com", 1, 1, true}).has_value());
}

TEST_F(SmartDnsTcpTest, OneConnectionCarriesPipelinedQueries) {
  upstream().set_behaviour(FakeDnsBehaviour{.delay = milliseconds(100), .answers = {FakeRecord::a("93.184.216.34")}});
  const auto local = start();
  resolver_->cache->insert(
      CacheKey{"cached.example.com", 1, 1},
      CacheEntry(tools::build_fake_response(testing::query(1, "cached.example.com", 1),
                                            FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.7")}}),
                 300));
  TcpClient tcp(local);
  // The first query needs the upstream, the second is in the cache, the third asks for AAAA and is
  // answered locally, and the last frame is too short for a DNS header.
  tcp.send({testing::query(0x0001, "miss.example.com", 1), testing::query(0x0002, "cached.example.com", 1),
            testing::query(0x0003, "miss.example.com", 28), Bytes{0, 0, 0}});
  // Collected as a set because the order of the answers is not fixed: the miss waits 100 ms at the
  // upstream while the other two need no upstream.
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto answer = tcp.receive();
    ASSERT_TRUE(answer.has_value());
    ids.insert(read_u16(*answer, 0));
  }
  EXPECT_EQ(ids, (std::set<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(upstream().tcp_queries_received(), 1u);
  // The unreadable last frame is logged and the connection goes on.
  EXPECT_TRUE(wait_until([&] { return logged("got 3"); }));
  auto later = tcp.ask(testing::query(0x0004, "cached.example.com", 1));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(read_u16(*later, 0), 4);
}

TEST_F(SmartDnsTcpTest, IdleConnectionsAreClosed) {
  const auto local = start({}, {.idle = milliseconds(300)});
  TcpClient idle(local);
  ASSERT_TRUE(idle.ask(testing::query(1, "example.com", 1)).has_value());
  EXPECT_TRUE(idle.closed_by_server(milliseconds(2000)));

  TcpClient busy(local);
  for (int i = 0; i < 5; ++i) {  // a query every 150 ms keeps it open past the idle limit
    ASSERT_TRUE(busy.ask(testing::query(static_cast<std::uint16_t>(i), "example.com", 1)).has_value()) << i;
    EXPECT_FALSE(busy.closed_by_server(milliseconds(150)));
  }
}

TEST_F(SmartDnsTcpTest, AtMost64ConnectionsAreServedAtOnce) {
  const auto local = start();
  std::vector<std::unique_ptr<TcpClient>> held;
  for (std::size_t i = 0; i < kMaxTcpConnections; ++i) {
    held.push_back(std::make_unique<TcpClient>(local));
    // Waiting for the answer proves that this connection was accepted and holds a place before the
    // next one is opened.
    ASSERT_TRUE(held.back()->ask(testing::query(1, "example.com", 1)).has_value()) << i;
  }
  TcpClient waiting(local);  // queued by the system, not yet accepted
  waiting.send({testing::query(0x6565, "example.com", 1)});
  EXPECT_FALSE(waiting.receive(milliseconds(300)).has_value());
  // Dropping one client frees a place; the query already sent on the waiting connection must then
  // be answered without being repeated.
  held.pop_back();
  auto answer = waiting.receive(milliseconds(3000));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(read_u16(*answer, 0), 0x6565);
}

TEST_F(SmartDnsTcpTest, OneConnectionsPipelinedQueriesWaitTheirTurnInsteadOfBeingRefused) {
  // Every query a race of its own, all pipelined at once: more than may run at once.
  upstream().set_behaviour(FakeDnsBehaviour{.delay = milliseconds(100), .answers = {FakeRecord::a("93.184.216.34")}});
  const auto local = start();
  constexpr std::size_t kQueries = 4 * kMaxTcpQueriesPending;
  std::vector<Bytes> queries;
  for (std::size_t i = 0; i < kQueries; ++i)
    queries.push_back(testing::query(static_cast<std::uint16_t>(i), "name" + std::to_string(i) + ".example.com", 1));
  TcpClient tcp(local);
  tcp.send(queries);
  std::set<std::uint16_t> answered;
  for (std::size_t i = 0; i < kQueries; ++i) {
    auto answer = tcp.receive(milliseconds(10'000));
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(read_u16(*answer, 2) & 0x000F, 0) << "answer " << i << " is not NOERROR";
    answered.insert(read_u16(*answer, 0));
  }
  EXPECT_EQ(answered.size(), kQueries);
  EXPECT_EQ(upstream().queries_received(), kQueries);
  EXPECT_FALSE(logged("Too many DNS queries in flight"));
}

TEST_F(SmartDnsTcpTest, AClientThatDoesNotReadItsAnswersIsClosed) {
  const FakeDnsBehaviour big{.answers = {FakeRecord::a("93.184.216.34")}, .truncated = true, .pad_to = 30000};
  upstream().set_behaviour(big);
  const auto local = start({}, {.write = milliseconds(500)});
  const Bytes query = testing::query(0x7272, "big.example.com", 1);
  TcpClient warm(local);
  ASSERT_TRUE(warm.ask(query).has_value());

  TcpClient hoarder(local);
  hoarder.send(std::vector<Bytes>(200, query));  // 6 MB of answers, more than the sockets hold
  std::this_thread::sleep_for(milliseconds(2000));
  std::size_t answers = 0;
  while (hoarder.receive(milliseconds(2000)).has_value())
    ++answers;
  EXPECT_LT(answers, 200u);
  EXPECT_TRUE(hoarder.closed_by_server(milliseconds(100)));
  EXPECT_TRUE(warm.ask(query).has_value());  // the others are served on
}

}  // namespace
}  // namespace qv::smartdns
