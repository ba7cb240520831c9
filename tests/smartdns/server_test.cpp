#include "smartdns/server.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "fake_dns/fake_dns_server.hpp"
#include "fake_dns/probe_listener.hpp"
#include "smartdns/dns_messages.hpp"
#include "smartdns/run_task.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::udp;
using std::chrono::milliseconds;
using testing::Bytes;
using tools::FakeDnsBehaviour;
using tools::FakeDnsServer;
using tools::FakeRecord;
using tools::ProbeListener;

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// Sends datagrams to the server from one client socket and collects the answers that arrive in time.
class Client {
 public:
  explicit Client(udp::endpoint server) : server_(server), socket_(context_, udp::endpoint(udp::v4(), 0)) {
    socket_.connect(server_);
  }
  void send(const Bytes& datagram) { socket_.send(asio::buffer(datagram)); }

  // Answers until `count` have arrived or `limit` has passed. `queries` go out as a window of at most
  // kWindow unanswered ones, so a burst never overflows the sockets' receive buffers.
  std::vector<Bytes> receive(std::size_t count, milliseconds limit, const std::vector<Bytes>& queries = {}) {
    constexpr std::size_t kWindow = 100;
    std::vector<Bytes> answers;
    std::size_t sent = 0;
    for (; sent < queries.size() && sent < kWindow; ++sent)
      send(queries[sent]);
    Bytes buffer(65535);
    asio::steady_timer deadline(context_, limit);
    deadline.async_wait([this](asio::error_code error) {
      if (!error)
        socket_.cancel();
    });
    std::function<void()> next = [&] {
      socket_.async_receive(asio::buffer(buffer), [&](asio::error_code error, std::size_t size) {
        if (error)
          return;
        answers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
        if (sent < queries.size())
          send(queries[sent++]);
        if (answers.size() < count) {
          next();
        } else {
          deadline.cancel();
        }
      });
    };
    next();
    context_.restart();
    context_.run();
    return answers;
  }

  std::optional<Bytes> ask(const Bytes& query, milliseconds limit = milliseconds(3000)) {
    send(query);
    auto answers = receive(1, limit);
    if (answers.empty())
      return std::nullopt;
    return answers.front();
  }

 private:
  asio::io_context context_;
  udp::endpoint server_;
  udp::socket socket_;
};

class SmartDnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure(log::Filter::defaults(), false);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    });
    upstream_.emplace(context_.get_executor());
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { context_.run(); });
  }

  void TearDown() override {
    if (server_task_) {
      asio::post(server_strand_, [this] { server_abort_.emit(asio::cancellation_type::terminal); });
      EXPECT_EQ(server_done_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    upstream_.reset();
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
      thread.join();
    log::set_sink({});
  }

  // Starts the server on an ephemeral loopback port, forwarding to the fake upstream only.
  udp::endpoint start(ProbeSettings probes = {}) {
    SmartDnsServer server(udp::endpoint(v4("127.0.0.1"), 0), {}, Endpoints{upstream_->endpoint()}, probes);
    resolver_ = server.resolver;
    auto socket = bind_smartdns_socket(context_.get_executor(), server.listen_addr);
    EXPECT_TRUE(socket.has_value());
    const auto local = socket->local_endpoint();
    asio::co_spawn(
        server_strand_, run_smartdns_server(std::move(server), std::move(*socket)),
        asio::bind_cancellation_slot(server_abort_.slot(), [this](std::exception_ptr) { server_done_.set_value(); }));
    server_task_ = true;
    return local;
  }

  void answer_with(std::vector<FakeRecord> records, std::uint8_t rcode = 0) {
    FakeDnsBehaviour behaviour;
    behaviour.answers = std::move(records);
    behaviour.rcode = rcode;
    upstream_->set_behaviour(behaviour);
  }

  std::vector<std::string> log_lines() {
    log::flush();
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Polls for a condition that another thread makes true.
  template <typename F>
  static bool eventually(F condition, milliseconds limit = milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (condition())
        return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return condition();
  }

  static std::vector<asio::ip::address_v4> addresses(const Bytes& response) {
    return answer_ipv4_addresses(*parse_answers(response));
  }

  asio::io_context context_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  std::optional<FakeDnsServer> upstream_;
  std::shared_ptr<Resolver> resolver_;
  asio::strand<asio::io_context::executor_type> server_strand_ = asio::make_strand(context_);
  asio::cancellation_signal server_abort_;  // emitted on server_strand_
  std::promise<void> server_done_;
  bool server_task_ = false;
  std::vector<std::thread> threads_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(SmartDnsServerTest, LogsWhereItListens) {
  const auto local = start();
  EXPECT_TRUE(eventually([&] {
    const auto lines = log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.ends_with(
          fmt::format(" INFO quorvantelis_smartdns::server: Zephlane SmartDNS listening on "
                      "127.0.0.1:{}",
                      local.port()));
    });
  }));
}

TEST_F(SmartDnsServerTest, MissThenHitWithTheNewId) {
  answer_with({FakeRecord::a("93.184.216.34", 300)});
  Client client(start());
  const Bytes first_query = testing::query(0x1111, "Example.COM", 1);
  auto first = client.ask(first_query);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at(0), 0x11);
  EXPECT_EQ(addresses(*first), std::vector{v4("93.184.216.34")});
  EXPECT_EQ(upstream_->received(), std::vector<Bytes>{first_query});  // forwarded unchanged

  auto second = client.ask(testing::query(0x2222, "example.com", 1));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, with_transaction_id(*first, 0x2222));  // the stored bytes, question spelling included
  EXPECT_EQ(upstream_->queries_received(), 1u);
}

TEST_F(SmartDnsServerTest, AaaaIsAnsweredEmptyWithoutUpstream) {
  Client client(start());
  // An AAAA query with an EDNS OPT record in the additional section.
  const Bytes query = testing::Message()
                          .header(0xABCD, 0x0120, 1, 0, 0, 1)
                          .question("example.com", 28)
                          .u8(0)
                          .u16(41)
                          .u16(4096)
                          .u32(0)
                          .u16(0);
  auto answer = client.ask(query);
  ASSERT_TRUE(answer.has_value());
  const Bytes expected = testing::Message().header(0xABCD, 0x8180, 1, 0, 0, 0).question("example.com", 28);
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(upstream_->queries_received(), 0u);
}

TEST_F(SmartDnsServerTest, UnreadableQueriesAndFailuresAreLoggedAndNotAnswered) {
  FakeDnsBehaviour servfail;
  servfail.rcode = 2;
  upstream_->set_behaviour(servfail);
  const auto local = start();
  Client client(local);
  client.send(Bytes{1, 2, 0, 4});
  client.send(testing::query(5, "fails.example.com", 1));
  EXPECT_TRUE(client.receive(1, milliseconds(300)).empty());
  EXPECT_TRUE(eventually([&] {
    const auto lines = log_lines();
    const auto has = [&](const std::string& tail) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("ERROR quorvantelis_smartdns::server: Failed to resolve query from 127.0.0.1:") !=
                   std::string::npos &&
               line.ends_with(tail);
      });
    };
    return has(": DNS protocol error: DNS packet too short: expected at least 12 bytes, got 4") &&
           has(": All upstream resolvers failed or timed out");
  }));
}

TEST_F(SmartDnsServerTest, DatagramsWithQrSetAreDropped) {
  Client client(start());
  client.send(testing::query(9, "example.com", 1, 0x8100));
  EXPECT_TRUE(client.receive(1, milliseconds(300)).empty());
  EXPECT_EQ(upstream_->queries_received(), 0u);
}

TEST_F(SmartDnsServerTest, CacheTtlFollowsTheSmallestRecordTtl) {
  const auto local = start();
  Client client(local);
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
    auto hit = resolver_->cache->get(CacheKey{c.name, 1, 1});
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->entry->ttl.count(), c.ttl);
  }
}

TEST_F(SmartDnsServerTest, StaleHitsAreServedAndEachStartsARefresh) {
  const auto local = start();
  Client client(local);
  const Bytes old_answer = tools::build_fake_response(testing::query(7, "stale.example.com", 1),
                                                      FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.1", 30)}});
  resolver_->cache->insert(CacheKey{"stale.example.com", 1, 1},
                           CacheEntry(old_answer, 30, CacheClock::now() - std::chrono::seconds(31)));
  answer_with({FakeRecord::a("93.184.216.2", 300)});

  // Both hits arrive before a refresh can land, so each one spawns its own.
  FakeDnsBehaviour slow{.delay = milliseconds(300), .answers = {FakeRecord::a("93.184.216.2", 300)}};
  upstream_->set_behaviour(slow);
  auto first = client.ask(testing::query(0x0101, "stale.example.com", 1));
  auto second = client.ask(testing::query(0x0202, "stale.example.com", 1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, with_transaction_id(old_answer, 0x0101));
  EXPECT_EQ(*second, with_transaction_id(old_answer, 0x0202));
  EXPECT_TRUE(eventually([&] { return upstream_->queries_received() == 2; }));
  EXPECT_TRUE(eventually([&] {
    auto hit = resolver_->cache->get(CacheKey{"stale.example.com", 1, 1});
    return hit && !hit->stale && addresses(hit->entry->response) == std::vector{v4("93.184.216.2")};
  }));
}

TEST_F(SmartDnsServerTest, TruncatedAndNonStandardAnswersAreForwardedButNotCached) {
  FakeDnsBehaviour truncated{.answers = {FakeRecord::a("93.184.216.34")}, .truncated = true};
  upstream_->set_behaviour(truncated);
  Client client(start());
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(client.ask(testing::query(1, "tc.example.com", 1)).has_value());
  EXPECT_EQ(upstream_->queries_received(), 2u);

  answer_with({FakeRecord::a("93.184.216.34")});
  const Bytes two_questions =
      testing::Message().header(2, 0x0100, 2, 0).question("multi.example.com", 1).question("other.example.com", 1);
  const Bytes status_opcode = testing::Message().header(3, 0x1100, 1, 0).question("opcode.example.com", 1);
  for (const Bytes& query : {two_questions, status_opcode}) {
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(client.ask(query).has_value());
  }
  EXPECT_EQ(upstream_->queries_received(), 6u);
  EXPECT_EQ(resolver_->cache->size(), 0u);
}

TEST_F(SmartDnsServerTest, LargeAnswerArrivesWhole) {
  FakeDnsBehaviour big{.answers = {FakeRecord::a("93.184.216.34")}, .pad_to = 4000};
  upstream_->set_behaviour(big);
  Client client(start());
  const Bytes query = testing::query(0x4000, "big.example.com", 1);
  auto answer = client.ask(query);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, tools::build_fake_response(query, big));
  EXPECT_GE(answer->size(), 4000u);
}

TEST_F(SmartDnsServerTest, ManyConcurrentQueriesAreAllAnswered) {
  FakeDnsBehaviour behaviour{.delay = milliseconds(20), .answers = {FakeRecord::a("93.184.216.34")}};
  upstream_->set_behaviour(behaviour);
  Client client(start());
  constexpr int kQueries = 300;
  std::vector<Bytes> queries;
  for (int i = 0; i < kQueries; ++i) {
    queries.push_back(testing::query(static_cast<std::uint16_t>(i), fmt::format("n{}.example.com", i % 150), 1));
  }
  const auto answers = client.receive(kQueries, milliseconds(5000), queries);
  std::set<std::uint16_t> ids;
  for (const auto& answer : answers)
    ids.insert(read_u16(answer, 0));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kQueries));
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

  Bytes ask_game(std::vector<FakeRecord> records, const char* name = "game.lan") {
    answer_with(std::move(records));
    if (!server_)
      server_ = start(probes_);
    Client client(*server_);
    auto answer = client.ask(testing::query(0x5151, name, 1));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Bytes{});
  }

  std::optional<udp::endpoint> server_;
  asio::io_context probe_context_;
  std::optional<ProbeListener> fast_first_;
  std::optional<ProbeListener> slow_first_;
  std::optional<ProbeListener> second_;
  ProbeSettings probes_;
};

TEST_F(FastestAddressTest, FastestAddressMovesIntoTheFirstRecordAndIsCachedSo) {
  const Bytes answer = ask_game({FakeRecord::a("127.0.0.2"), FakeRecord::a("127.0.0.4"), FakeRecord::a("127.0.0.3")});
  EXPECT_EQ(addresses(answer), (std::vector{v4("127.0.0.3"), v4("127.0.0.4"), v4("127.0.0.2")}));
  auto hit = resolver_->cache->get(CacheKey{"game.lan", 1, 1});
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(addresses(hit->entry->response), addresses(answer));
}

TEST_F(FastestAddressTest, SecondPortCountsWithTheFirstAttemptsTime) {
  const Bytes answer = ask_game({FakeRecord::a("127.0.0.4"), FakeRecord::a("127.0.0.2")});
  EXPECT_EQ(addresses(answer), (std::vector{v4("127.0.0.2"), v4("127.0.0.4")}));
  asio::io_context probing;
  auto [address, ms] = testing::run_task(probing, probe_latency(v4("127.0.0.2"), probes_));
  EXPECT_EQ(address, v4("127.0.0.2"));
  EXPECT_GE(ms, 39u);
  EXPECT_LT(ms, 9999u);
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
    EXPECT_EQ(ask_game(c.records, c.name), tools::build_fake_response(testing::query(0x5151, c.name, 1), behaviour));
  }
}

}  // namespace
}  // namespace qv::smartdns
