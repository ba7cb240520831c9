#include "smartdns/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fake_dns/probe_listener.hpp"
#include "smartdns/dns_clients.hpp"
#include "smartdns/run_task.hpp"
#include "smartdns/server_fixture.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::udp;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Bytes;
using testing::UdpClient;
using tools::FakeDnsBehaviour;
using tools::FakeRecord;
using tools::ProbeListener;
using tools::wait_until;

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// TTLs of the answer records in their order in the message. The response must parse, since the
// result is dereferenced without a check.
std::vector<std::uint32_t> ttls(const Bytes& response) {
  std::vector<std::uint32_t> values;
  const auto records = parse_answers(response);
  for (const auto& record : *records)
    values.push_back(record.ttl);
  return values;
}

class SmartDnsServerTest : public testing::ServerFixture {};

TEST_F(SmartDnsServerTest, LogsWhereItListens) {
  const auto local = start();
  // start() returns once the server task is spawned, so the line may not be logged yet and has to
  // be waited for.
  EXPECT_TRUE(wait_until([&] {
    const auto lines = log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.ends_with(fmt::format(
          " INFO quorvantelis_smartdns::server: Zephlane SmartDNS listening on 127.0.0.1:{}", local.port()));
    });
  }));
}

TEST_F(SmartDnsServerTest, MissThenHitWithTheClientsIdAndSpelling) {
  answer_with({FakeRecord::a("93.184.216.34", 300)});
  UdpClient client(start());
  const Bytes first_query = testing::query(0x1111, "Example.COM", 1);
  auto first = client.ask(first_query);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(read_u16(*first, 0), 0x1111);
  EXPECT_EQ(addresses(*first), std::vector{v4("93.184.216.34")});
  EXPECT_EQ(upstream().received(), std::vector<Bytes>{first_query});  // forwarded unchanged

  // A resolver in front that randomises the case of its names checks that it comes back as sent.
  const Bytes second_query = testing::query(0x2222, "eXAMple.com", 1);
  auto second = client.ask(second_query);
  ASSERT_TRUE(second.has_value());
  // Expected is the first answer with two changes: the new ID and the name as the second query
  // spells it.
  Bytes expected = with_transaction_id(*first, 0x2222);
  // A plain query is a 12-byte header, the encoded name, then 4 bytes of type and class, so this
  // range is the name alone. Both spellings encode to 13 bytes, which fill offsets 12 to 24 and
  // leave the rest of the answer in place.
  std::copy(second_query.begin() + 12, second_query.end() - 4, expected.begin() + 12);
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(upstream().queries_received(), 1u);
}

TEST_F(SmartDnsServerTest, AaaaIsAnsweredEmptyWithoutUpstream) {
  UdpClient client(start());
  auto answer = client.ask(testing::edns_query(0xABCD, "example.com", 28, 4096));
  ASSERT_TRUE(answer.has_value());
  // Flags 0x8180 are a response with recursion desired and available and rcode 0. All record
  // counts are zero, so the client's OPT record is not answered with one either.
  const Bytes expected = testing::Message().header(0xABCD, 0x8180, 1, 0, 0, 0).question("example.com", 28);
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(upstream().queries_received(), 0u);
}

TEST_F(SmartDnsServerTest, UnreadableQueriesAndSilenceAreLoggedAndNotAnswered) {
  // Added before start(), which would otherwise create an upstream that answers.
  add_upstream(FakeDnsBehaviour{.silent = true});
  UdpClient client(start());
  client.send(Bytes{1, 2, 0, 4});
  client.send(testing::query(5, "silent.example.com", 1));
  client.send(testing::query(9, "example.com", 1, 0x8100));  // QR set: a response, never answered
  // The wait is longer than the 1.5 s upstream timeout, so an answer sent only when the race gives
  // up would be caught too.
  EXPECT_TRUE(client.receive(1, milliseconds(1800)).empty());
  EXPECT_TRUE(wait_until([&] {
    const auto lines = log_lines();
    const auto has = [&](const std::string& tail) {
      // The client's port stands in the middle of the line and is not known here, so the text
      // before it and the tail after it are matched separately.
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("ERROR quorvantelis_smartdns::server: Failed to resolve query from 127.0.0.1:") !=
                   std::string::npos &&
               line.ends_with(tail);
      });
    };
    return has(": DNS protocol error: DNS packet too short: expected at least 12 bytes, got 4") &&
           has(": All upstream resolvers failed or timed out");
  }));
  // The one query is the silent name; neither the short packet nor the response was forwarded.
  EXPECT_EQ(upstream().queries_received(), 1u);
}

TEST_F(SmartDnsServerTest, FailureAnswersArePassedOnAndNotCached) {
  UdpClient client(start());
  // Code 3 is left out because such an answer is cached, as the TTL test below shows with
  // missing.example.com.
  for (std::uint8_t code : {1, 2, 4, 5}) {
    SCOPED_TRACE(code);
    upstream().set_behaviour(FakeDnsBehaviour{.rcode = code});
    const std::string name = fmt::format("rcode{}.example.com", code);
    const std::size_t before = upstream().queries_received();
    for (std::uint16_t id : {0x0A0A, 0x0B0B}) {
      auto answer = client.ask(testing::query(id, name, 1), milliseconds(1000));
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(read_u16(*answer, 0), id);
      EXPECT_EQ(rcode(read_u16(*answer, 2)), code);
    }
    // Both queries for the name reached the upstream, so the second was not served from a stored
    // failure.
    EXPECT_EQ(upstream().queries_received(), before + 2);
  }
  EXPECT_EQ(resolver_->cache->size(), 0u);
  EXPECT_FALSE(logged("Failed to resolve"));
}

TEST_F(SmartDnsServerTest, CacheTtlFollowsTheSmallestRecordTtl) {
  UdpClient client(start());
  // The last column is the TTL the cache entry should get. The smallest of 300 and 30 is 30, so a
  // CNAME counts as well; the rcode 3 answer without records gets 60; 2 is raised to 5; 604,800 is
  // cut to 86,400, one day.
  const struct {
    const char* name;
    std::vector<FakeRecord> records;
    std::uint8_t rcode;
    long ttl;
  } cases[] = {
      {"two.example.com", {FakeRecord::a("93.184.216.34", 300), FakeRecord::cname("x.example.net", 30)}, 0, 30},
      {"missing.example.com", {}, 3, 60},
      {"short.example.com", {FakeRecord::a("93.184.216.34", 2)}, 0, 5},
      {"long.example.com", {FakeRecord::a("93.184.216.34", 604'800)}, 0, 86'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.records, c.rcode);
    ASSERT_TRUE(client.ask(testing::query(1, c.name, 1)).has_value());
    // Read as soon as the answer is in, without polling, so the server has to store the entry
    // before it sends the answer.
    auto hit = resolver_->cache->get(CacheKey{c.name, 1, 1});
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->entry->ttl.count(), c.ttl);
  }
}

TEST_F(SmartDnsServerTest, HitsCountTheirTtlsDown) {
  UdpClient client(start());
  const FakeDnsBehaviour records{.answers = {FakeRecord::a("93.184.216.34", 300), FakeRecord::a("93.184.216.35", 120)}};
  // Each entry holds records of 300 and 120 s and lives for 120 s, the smaller of them. At age 100
  // they are sent as 200 and 20; at 118 as 182 and 5, since the 2 s left are raised; at 121 the
  // entry has expired and both are sent as 30.
  const struct {
    long age;
    bool edns;
    std::vector<std::uint32_t> sent;
  } cases[] = {
      {0, false, {300, 120}},
      {100, false, {200, 20}},
      {118, true, {182, 5}},   // not below 5 s while fresh
      {121, false, {30, 30}},  // stale
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    const std::string name = fmt::format("age{}.example.com", c.age);
    const Bytes query = c.edns ? testing::edns_query(7, name, 1, 1232) : testing::query(7, name, 1);
    const Bytes stored = tools::build_fake_response(query, records);
    // The insertion time is set back by the age, so no test has to sleep. The EDNS flag in the key
    // must match the query, or the lookup would miss.
    resolver_->cache->insert(CacheKey{name, 1, 1, c.edns}, CacheEntry(stored, 120, CacheClock::now() - seconds(c.age)));
    auto answer = client.ask(query);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ttls(*answer), c.sent);
    if (c.edns) {  // the OPT record's TTL field holds flags and stays as it was
      // An OPT record without options is 11 bytes long and comes last in the message, so the tails
      // are compared byte for byte.
      EXPECT_TRUE(std::equal(stored.end() - 11, stored.end(), answer->end() - 11));
    }
  }
  // Exactly one query also shows that the fresh hits, even the one with 2 s left, did not start a
  // refresh.
  EXPECT_TRUE(wait_until([&] { return upstream().queries_received() == 1; }));  // the refresh of the stale one
}

TEST_F(SmartDnsServerTest, StaleHitsAreServedWhileOneRefreshRuns) {
  const Bytes old_answer = tools::build_fake_response(testing::query(7, "stale.example.com", 1),
                                                      FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.1", 30)}});
  // The delay keeps the refresh running while the three queries below are asked one after another,
  // so they all meet the stale entry.
  upstream().set_behaviour(
      FakeDnsBehaviour{.delay = milliseconds(300), .answers = {FakeRecord::a("93.184.216.2", 300)}});
  UdpClient client(start());
  resolver_->cache->insert(CacheKey{"stale.example.com", 1, 1},
                           CacheEntry(old_answer, 30, CacheClock::now() - seconds(31)));

  for (std::uint16_t id : {0x0101, 0x0202, 0x0303}) {
    auto answer = client.ask(testing::query(id, "stale.example.com", 1));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(read_u16(*answer, 0), id);
    EXPECT_EQ(addresses(*answer), std::vector{v4("93.184.216.1")});
    EXPECT_EQ(ttls(*answer), std::vector<std::uint32_t>{30});
  }
  // Clients were given the old address throughout; the new one becomes visible only when the
  // refresh has replaced the entry.
  EXPECT_TRUE(wait_until([&] {
    auto hit = resolver_->cache->get(CacheKey{"stale.example.com", 1, 1});
    return hit && !hit->stale && addresses(hit->entry->response) == std::vector{v4("93.184.216.2")};
  }));
  EXPECT_EQ(upstream().queries_received(), 1u);
}

// A stale answer that has grown too large for UDP: the refresh has no client to retry over TCP, so it does
// so itself, and the whole answer replaces the stale one.
TEST_F(SmartDnsServerTest, ARefreshThatUdpCutsShortIsFetchedOverTcp) {
  const Bytes old_answer = tools::build_fake_response(testing::query(7, "grown.example.com", 1),
                                                      FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.1", 30)}});
  upstream().set_behaviour(FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.2", 300)}, .truncated = true});
  UdpClient client(start());
  resolver_->cache->insert(CacheKey{"grown.example.com", 1, 1},
                           CacheEntry(old_answer, 30, CacheClock::now() - seconds(31)));
  auto answer = client.ask(testing::query(0x0101, "grown.example.com", 1));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(addresses(*answer), std::vector{v4("93.184.216.1")});
  EXPECT_TRUE(wait_until([&] {
    auto hit = resolver_->cache->get(CacheKey{"grown.example.com", 1, 1});
    return hit && !hit->stale && addresses(hit->entry->response) == std::vector{v4("93.184.216.2")};
  }));
  EXPECT_EQ(upstream().tcp_queries_received(), 1u);
}

TEST_F(SmartDnsServerTest, IdenticalMissesShareOneRace) {
  // The delay holds the first race open long enough for the other clients' queries to join it.
  upstream().set_behaviour(FakeDnsBehaviour{.delay = milliseconds(200), .answers = {FakeRecord::a("93.184.216.34")}});
  const auto local = start();
  std::vector<std::unique_ptr<UdpClient>> clients;
  std::vector<Bytes> queries;
  for (std::uint16_t i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<UdpClient>(local));
    // Same name in other spellings; the last one with EDNS, which is a race of its own.
    queries.push_back(i < 5 ? testing::query(0x100 + i, i % 2 ? "SHARED.example.com" : "shared.Example.com", 1)
                            : testing::edns_query(0x100 + i, "shared.example.com", 1, 1232));
    clients.back()->send(queries.back());
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto answer = clients[i]->receive(1, milliseconds(3000));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(read_u16(answer[0], 0), 0x100 + i);
    // The encoded name is 20 bytes: 18 characters plus a leading length byte and the closing zero.
    // Each client must get back its own spelling although the race was shared.
    EXPECT_TRUE(std::equal(queries[i].begin() + 12, queries[i].begin() + 12 + 20, answer[0].begin() + 12));
    EXPECT_EQ(read_u16(answer[0], 10), i < 5 ? 0 : 1) << "OPT only for the EDNS query";
  }
  // One race for the five plain queries and one for the EDNS query.
  EXPECT_EQ(upstream().queries_received(), 2u);
}

TEST_F(SmartDnsServerTest, EdnsPresenceIsPartOfTheCacheKey) {
  answer_with({FakeRecord::a("93.184.216.34")});
  UdpClient client(start());
  const Bytes with_edns = testing::edns_query(1, "edns.example.com", 1, 1232);
  const Bytes without = testing::query(2, "edns.example.com", 1);
  for (int round = 0; round < 2; ++round) {  // a miss each, then a hit each
    auto answer = client.ask(with_edns);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(read_u16(*answer, 10), 1);
    // The OPT record in the answer states 4096, not the 1232 this client offered.
    EXPECT_EQ(edns_udp_size(*answer), 4096);
    answer = client.ask(without);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(read_u16(*answer, 10), 0);
    EXPECT_FALSE(edns_udp_size(*answer).has_value());
  }
  EXPECT_EQ(upstream().queries_received(), 2u);
}

TEST_F(SmartDnsServerTest, AnswersLargerThanTheClientTakesAreTruncated) {
  UdpClient client(start());
  // The limit is 512 without EDNS, otherwise the offered size held between 512 and 4096. An offer
  // of 65000 thus counts as 4096 and cuts 4200 bytes, and an offer of 100 counts as 512 and cuts
  // 600.
  const struct {
    const char* label;
    std::size_t pad_to;
    std::optional<std::uint16_t> edns;
    bool whole;
  } cases[] = {
      {"small, no EDNS", 0, std::nullopt, true},
      {"900 bytes, no EDNS", 900, std::nullopt, false},
      {"2000 bytes to 1232", 2000, 1232, false},
      {"2000 bytes to 4096", 2000, 4096, true},
      {"4200 bytes: at most 4096", 4200, 65000, false},
      {"600 bytes: at least 512", 600, 100, false},
      {"small to 100", 0, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FakeDnsBehaviour big{.answers = {FakeRecord::a("93.184.216.34")}, .pad_to = c.pad_to};
    upstream().set_behaviour(big);
    // Padding and offered size are both in the name, so no case finds an entry cached by an
    // earlier one.
    const std::string name = fmt::format("p{}-{}.example.com", c.pad_to, c.edns.value_or(0));
    const Bytes query = c.edns ? testing::edns_query(0x3333, name, 1, *c.edns) : testing::query(0x3333, name, 1);
    const std::size_t before = upstream().queries_received();
    for (int round = 0; round < 2; ++round) {  // the miss, then the hit
      auto answer = client.ask(query);
      ASSERT_TRUE(answer.has_value());
      if (c.whole) {
        EXPECT_EQ(*answer, tools::build_fake_response(query, big));
        continue;
      }
      const auto parsed = *parse_query(query);
      // A cut answer is only the header and the question, with no records at all, so the query's
      // own bytes up to question_end serve as the pattern.
      Bytes expected(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(parsed.question_end));
      write_u16(expected, 2, 0x8380);  // the response's flags with TC
      // Clears the additional count, which is 1 in an EDNS query, because the OPT record is
      // dropped too.
      write_u16(expected, 10, 0);
      EXPECT_EQ(*answer, expected);
    }
    EXPECT_EQ(upstream().queries_received(), before + 1);  // the whole answer is cached
  }
}

TEST_F(SmartDnsServerTest, TruncatedAndNonStandardAnswersAreForwardedButNotCached) {
  upstream().set_behaviour(FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.34")}, .truncated = true});
  UdpClient client(start());
  for (int i = 0; i < 2; ++i) {
    auto answer = client.ask(testing::query(1, "tc.example.com", 1));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(is_truncated(read_u16(*answer, 2)));
  }
  EXPECT_EQ(upstream().queries_received(), 2u);

  // From here the upstream answers in full, so it is the form of the query alone that keeps the
  // answers out of the cache.
  answer_with({FakeRecord::a("93.184.216.34")});
  const Bytes two_questions =
      testing::Message().header(2, 0x0100, 2, 0).question("multi.example.com", 1).question("other.example.com", 1);
  // Flags 0x1100 hold opcode 2 with recursion desired, where an ordinary query has opcode 0.
  const Bytes status_opcode = testing::Message().header(3, 0x1100, 1, 0).question("opcode.example.com", 1);
  for (const Bytes& query : {two_questions, status_opcode}) {
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(client.ask(query).has_value());
  }
  // Two truncated answers before, then two kinds of query asked twice each: 2 + 4 = 6, with no hit
  // among them.
  EXPECT_EQ(upstream().queries_received(), 6u);
  EXPECT_EQ(resolver_->cache->size(), 0u);
}

TEST_F(SmartDnsServerTest, ManyConcurrentQueriesAreAllAnswered) {
  upstream().set_behaviour(FakeDnsBehaviour{.delay = milliseconds(20), .answers = {FakeRecord::a("93.184.216.34")}});
  UdpClient client(start());
  constexpr int kQueries = 300;
  std::vector<Bytes> queries;
  for (int i = 0; i < kQueries; ++i) {
    // Every name is used twice, by i and i + 150, while the IDs stay distinct, so the set below
    // can count the answers.
    queries.push_back(testing::query(static_cast<std::uint16_t>(i), fmt::format("n{}.example.com", i % 150), 1));
  }
  // Fewer distinct names in flight than the race cap, which would answer the rest SERVFAIL at once.
  const std::size_t window = kMaxRacesInFlight * 3 / 4;
  const auto answers = client.receive(kQueries, milliseconds(5000), queries, window);
  std::set<std::uint16_t> ids;
  for (const auto& answer : answers) {
    EXPECT_EQ(rcode(read_u16(answer, 2)), 0u);
    ids.insert(read_u16(answer, 0));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kQueries));
}

TEST_F(SmartDnsServerTest, PastTheRaceCapQueriesGetServfailAtOnceAndHitsStillWork) {
  add_upstream(FakeDnsBehaviour{.silent = true});
  UdpClient client(start());
  resolver_->cache->insert(
      CacheKey{"hit.example.com", 1, 1},
      CacheEntry(tools::build_fake_response(testing::query(1, "hit.example.com", 1),
                                            FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.9")}}),
                 300));
  // The names differ, so no query can join another's race and each takes a place of its own.
  for (std::size_t i = 0; i < kMaxRacesInFlight; ++i)
    client.send(testing::query(static_cast<std::uint16_t>(i), fmt::format("wait{}.example.com", i), 1));
  // The cap must be reached before the next queries go out, or one of them could be admitted and
  // stay silent.
  ASSERT_TRUE(wait_until([&] { return races_->running() == kMaxRacesInFlight; }));

  for (std::uint16_t id : {0xF001, 0xF002}) {
    const Bytes query = testing::query(id, fmt::format("over{}.example.com", id), 1);
    // 300 ms is far below the 1.5 s upstream timeout, so only an immediate refusal arrives in
    // time.
    auto refused = client.ask(query, milliseconds(300));
    ASSERT_TRUE(refused.has_value());
    Bytes expected = query;
    // The refusal is the query itself with new flags: 0x8182 is a response with recursion desired
    // and available and rcode 2, SERVFAIL.
    write_u16(expected, 2, 0x8182);
    EXPECT_EQ(*refused, expected);
  }
  auto hit = client.ask(testing::query(0x4444, "hit.example.com", 1), milliseconds(300));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(addresses(*hit), std::vector{v4("93.184.216.9")});

  const auto lines = log_lines();
  // Two queries were refused, yet only one warning is expected.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find(
                                       " WARN quorvantelis_smartdns::server: Too many DNS queries in flight; "
                                       "answered SERVFAIL to 127.0.0.1:") != std::string::npos;
                          }),
            1);  // rate-limited
  // The silent races time out and give their places back.
  EXPECT_TRUE(wait_until([&] { return races_->running() == 0; }, seconds(5)));
}

TEST_F(SmartDnsServerTest, StoppedServerClosesItsSocketsSoTheAddressBindsAgain) {
  const auto local = start();
  UdpClient client(local);
  // An answered query shows that the server was really receiving before it is stopped.
  ASSERT_TRUE(client.ask(testing::query(1, "example.com", 1)).has_value());
  stop();
  // local holds the actual port, not 0, so this binds the very address the server used. stop() has
  // waited for the sockets to close, so no retry is needed.
  auto again = bind_smartdns_socket(runtime_.executor(), local, kReceiveLoops);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->local_endpoint(), local);
}

// Probe peers: 127.0.0.2 completes connections only on the second port (so it connects after the first
// limit), 127.0.0.3 on the first port at once, 127.0.0.4 nowhere.
class FastestAddressTest : public SmartDnsServerTest {
 protected:
  void SetUp() override {
    SmartDnsServerTest::SetUp();
    fast_first_.emplace(probe_context_, "127.0.0.3", 0, ProbeListener::Mode::Accepting);
    slow_first_.emplace(probe_context_, "127.0.0.2", fast_first_->port(), ProbeListener::Mode::Dropping);
    second_.emplace(probe_context_, "127.0.0.2", 0, ProbeListener::Mode::Accepting);
    probes_ = ProbeSettings{fast_first_->port(), milliseconds(40), second_->port(), milliseconds(30)};
  }

  // Sets the upstream's records and asks for the name. The server is started on the first call
  // only and keeps its cache, so later calls in one test need a new name to reach the upstream.
  Bytes ask_game(std::vector<FakeRecord> records, const char* name = "game.lan") {
    answer_with(std::move(records));
    if (!server_address_)
      server_address_ = start(probes_);
    UdpClient client(*server_address_);
    auto answer = client.ask(testing::query(0x5151, name, 1));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Bytes{});
  }

  std::optional<udp::endpoint> server_address_;
  // Declared before the listeners built on it, so that it is destroyed after them.
  asio::io_context probe_context_;
  std::optional<ProbeListener> fast_first_;
  std::optional<ProbeListener> slow_first_;
  std::optional<ProbeListener> second_;
  ProbeSettings probes_;
};

TEST_F(FastestAddressTest, FastestAddressMovesIntoTheFirstRecordAndIsCachedSo) {
  const Bytes answer = ask_game({FakeRecord::a("127.0.0.2"), FakeRecord::a("127.0.0.4"), FakeRecord::a("127.0.0.3")});
  // The fastest address changes places with the first one and the middle one stays where it was:
  // 2, 4, 3 becomes 3, 4, 2 and not 3, 2, 4.
  EXPECT_EQ(addresses(answer), (std::vector{v4("127.0.0.3"), v4("127.0.0.4"), v4("127.0.0.2")}));
  auto hit = resolver_->cache->get(CacheKey{"game.lan", 1, 1});
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(addresses(hit->entry->response), addresses(answer));
}

TEST_F(FastestAddressTest, SecondPortCountsWithTheFirstAttemptsTime) {
  const Bytes answer = ask_game({FakeRecord::a("127.0.0.4"), FakeRecord::a("127.0.0.2")});
  EXPECT_EQ(addresses(answer), (std::vector{v4("127.0.0.2"), v4("127.0.0.4")}));
  // run_task() stops and restarts the context it is given, so the probe gets one of its own.
  asio::io_context probing;
  auto [address, ms] = testing::run_task(probing, probe_latency(v4("127.0.0.2"), probes_));
  EXPECT_EQ(address, v4("127.0.0.2"));
  // The attempt on the first port uses up its 40 ms before the second port connects, and that wait
  // is part of the result. The bound is 1 ms lower to allow for rounding.
  EXPECT_GE(ms, 39u);
  EXPECT_LT(ms, 9999u);
}

// Each probe holds a socket, so only the first eight addresses of an answer are probed.
TEST_F(FastestAddressTest, OnlyTheFirstEightAddressesAreProbed) {
  std::vector<FakeRecord> records;
  for (int host = 10; host < 17; ++host)  // refused on both ports at once
    records.push_back(FakeRecord::a(fmt::format("127.0.0.{}", host)));
  records.push_back(FakeRecord::a("127.0.0.3"));
  EXPECT_EQ(addresses(ask_game(records, "eighth.lan")).front(), v4("127.0.0.3"));

  records.back() = FakeRecord::a("127.0.0.17");
  records.push_back(FakeRecord::a("127.0.0.3"));
  EXPECT_EQ(addresses(ask_game(records, "ninth.lan")).front(), v4("127.0.0.10"));
}

TEST_F(FastestAddressTest, OrderIsKeptWhenNothingConnectsOrThereIsOneAddress) {
  const struct {
    const char* name;
    std::vector<FakeRecord> records;
  } cases[] = {
      {"nowhere.lan", {FakeRecord::a("127.0.0.4"), FakeRecord::a("127.0.0.5")}},
      {"single.lan", {FakeRecord::a("127.0.0.4")}},
  };
  for (const auto& c : cases) {
    FakeDnsBehaviour behaviour{.answers = c.records};
    // The whole message is compared, so the answer must come through byte for byte and not just
    // with its addresses in order. The ID has to be the one ask_game() sends.
    EXPECT_EQ(ask_game(c.records, c.name), tools::build_fake_response(testing::query(0x5151, c.name, 1), behaviour));
  }
}

}  // namespace
}  // namespace qv::smartdns
