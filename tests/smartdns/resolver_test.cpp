/*
 * Exercises the way from finding upstream DNS servers to choosing one answer among them. The first
 * tests are pure: they parse netsh output, merge server lists, check error texts and judge single
 * responses. The rest run on a fixture whose fake servers share one io_context with the code under
 * test, so nothing moves except while a call drives that context. A network test adds its
 * upstreams first, then runs either one UDP exchange or a race over all of them, and compares the
 * result with what the fake server builds for the same query.
 */
#include "smartdns/resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_dns/fake_dns_server.hpp"
#include "smartdns/command_runner.hpp"
#include "smartdns/dns_messages.hpp"
#include "smartdns/run_task.hpp"
#include "testing/fake_process_runner.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::udp;
using std::chrono::milliseconds;
using tools::FakeDnsBehaviour;
using tools::FakeDnsServer;
using tools::FakeRecord;
using Forgery = FakeDnsBehaviour::Forgery;
using testing::run_task;

// Servers without an explicit port are expected on 53. The address must be a valid literal, since
// make_address throws on anything else.
udp::endpoint ep(const char* address, std::uint16_t port = 53) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

TEST(SystemDnsServers, ParsesNetshOutput) {
  const std::string output =
      "\r\nConfiguration for interface \"Ethernet\"\r\n"
      "    DNS servers configured through DHCP:  192.168.1.1\r\n"
      "                                          8.8.8.8\r\n"
      "    Register with which suffix:           Primary only\r\n\r\n"
      "Configuration for interface \"Loopback Pseudo-Interface 1\"\r\n"
      "    Statically Configured DNS Servers:    127.0.0.1\r\n"
      "                                          ::1 :: 0.0.0.0 127.1.2.3 fe80::1%12 8.8.8.8\r\n"
      "                                          2001:db8::53\r\n";
  EXPECT_EQ(parse_system_dns_servers(output), (Endpoints{ep("192.168.1.1"), ep("8.8.8.8"), ep("2001:db8::53")}));
}

TEST(SystemDnsServers, AskNetshThroughTheRunner) {
  auto processes = std::make_shared<qv::testing::FakeProcessRunner>([](const platform::ProcessRequest&) {
    return qv::testing::FakeProcessRunner::output("DNS servers configured through DHCP:  10.0.0.1");
  });
  const SystemCommandRunner runner(kCommandTimeout, processes);
  EXPECT_EQ(system_dns_servers(runner), (Endpoints{ep("10.0.0.1")}));
  EXPECT_EQ(processes->command_lines(),
            (std::vector<std::vector<std::string>>{{"netsh", "interface", "ipv4", "show", "dnsservers"}}));
  processes->set_script(
      [](const platform::ProcessRequest&) { return qv::testing::FakeProcessRunner::start_failure(); });
  // A netsh that cannot start yields an empty list, not an error, so callers need no separate
  // failure path.
  EXPECT_TRUE(system_dns_servers(runner).empty());
}

TEST(BuildUpstreams, SystemServersFirstThenPublicOnesOnce) {
  const auto plan = build_upstreams({ep("192.168.1.1"), ep("8.8.8.8")}, std::nullopt);
  EXPECT_EQ(plan.upstreams, (Endpoints{ep("192.168.1.1"), ep("8.8.8.8"), ep("1.1.1.1"), ep("1.0.0.1"), ep("8.8.4.4"),
                                       ep("9.9.9.9"), ep("149.112.112.112")}));
  EXPECT_EQ(plan.timeout, milliseconds(1500));

  const auto given = build_upstreams({ep("192.168.1.1")}, Endpoints{ep("127.0.0.1", 5300), ep("192.168.1.1")});
  EXPECT_EQ(given.upstreams, (Endpoints{ep("192.168.1.1"), ep("127.0.0.1", 5300)}));

  const Resolver resolver({}, Endpoints{ep("127.0.0.1", 5300)});
  EXPECT_EQ(resolver.upstreams, (Endpoints{ep("127.0.0.1", 5300)}));
  EXPECT_TRUE(resolver.block_aaaa);
  EXPECT_EQ(resolver.cache->size(), 0u);
}

TEST(ResolverError, Texts) {
  EXPECT_EQ(ResolverError(ResolverError::Kind::AllFailed).message(), "All upstream resolvers failed or timed out");
  EXPECT_EQ(ResolverError(ResolverError::Kind::AntiRebinding).message(), "DNS anti-rebinding violation detected");
  EXPECT_EQ(ResolverError(DnsError{DnsError::Kind::InvalidQname}).message(),
            "DNS protocol error: Invalid QNAME encoding");
  // Only the prefix is fixed, because the rest is the system's own error text and differs between
  // platforms.
  EXPECT_THAT(ResolverError(std::make_error_code(std::errc::connection_refused)).message(),
              ::testing::StartsWith("I/O error during DNS resolution: "));
}

TEST(AcceptResponse, RcodesAndTheRebindingFilter) {
  using testing::Message;
  // Builds the reply to an A query for the name, so the question in the response matches the
  // CacheKey used in the loop below.
  const auto response = [](const char* name, std::uint8_t rcode, const std::vector<FakeRecord>& records) {
    FakeDnsBehaviour behaviour;
    behaviour.rcode = rcode;
    behaviour.answers = records;
    return tools::build_fake_response(testing::query(1, name, 1), behaviour);
  };
  const auto a = [](const char* address) { return FakeRecord::a(address); };
  // Private IPv4 addresses are refused for public names but allowed for localhost and names under
  // .lan, .local and .home. The suffix has to be a whole label: "examplelan" has no dot before
  // "lan" and is treated as public. One private address spoils a response that also holds a public
  // one. Among the rcodes, 1, 2, 4 and 5 are refused, while 3 and 6 pass as real answers. The last
  // case announces a question and an answer but ends after half a compression pointer.
  const struct {
    const char* label;
    const char* name;
    testing::Bytes response;
    bool accepted;
  } cases[] = {
      {"public address", "example.com", response("example.com", 0, {a("93.184.216.34")}), true},
      {"public name, private address", "example.com",
       response("example.com", 0, {a("93.184.216.34"), a("192.168.1.1")}), false},
      {"lan name, private address", "router.lan", response("router.lan", 0, {a("192.168.1.1")}), true},
      {"local name", "printer.local", response("printer.local", 0, {a("10.0.0.9")}), true},
      {"home name", "nas.home", response("nas.home", 0, {a("10.0.0.9")}), true},
      {"localhost", "localhost", response("localhost", 0, {a("127.0.0.1")}), true},
      {"name only ending like lan", "examplelan", response("examplelan", 0, {a("10.0.0.1")}), false},
      {"CNAME only", "example.com", response("example.com", 0, {FakeRecord::cname("edge.example.net")}), true},
      {"private AAAA", "example.com", response("example.com", 0, {FakeRecord::aaaa("fd00::1")}), true},
      {"NXDOMAIN", "missing.example.com", response("missing.example.com", 3, {}), true},
      {"FORMERR", "example.com", response("example.com", 1, {}), false},
      {"SERVFAIL", "example.com", response("example.com", 2, {}), false},
      {"NOTIMP", "example.com", response("example.com", 4, {}), false},
      {"REFUSED", "example.com", response("example.com", 5, {}), false},
      {"YXDOMAIN is passed on", "example.com", response("example.com", 6, {}), true},
      {"unreadable", "example.com", Message().header(1, 0x8180, 1, 1).u8(0xC0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_response(c.response, CacheKey{c.name, 1, 1}), c.accepted) << c.label;
  }
}

class ResolverNet : public ::testing::Test {
 protected:
  // The reference stays valid while more upstreams are added, because the vector holds pointers
  // and only those move. It dangles once upstreams_ is cleared.
  FakeDnsServer& upstream(FakeDnsBehaviour behaviour) {
    upstreams_.push_back(std::make_unique<FakeDnsServer>(context_.get_executor()));
    upstreams_.back()->set_behaviour(std::move(behaviour));
    return *upstreams_.back();
  }
  Endpoints endpoints() const {
    Endpoints list;
    for (const auto& server : upstreams_)
      list.push_back(server->endpoint());
    return list;
  }
  Result<UpstreamAnswer, ResolverError> resolve(const char* name, milliseconds timeout = milliseconds(1500),
                                                Transport transport = Transport::Udp) {
    // The id 0x4242 lets tests recognise their own query in a reply. The temporaries live until
    // run_task returns, so the coroutine may read them at any time before it finishes.
    return run_task(context_, resolve_upstreams(endpoints(), timeout, testing::query(0x4242, name, 1),
                                                CacheKey{name, 1, 1}, transport));
  }
  // Talks to one server directly, without the race and its filter, so other upstreams added
  // earlier do not matter.
  Result<Bytes, ResolverError> exchange(const FakeDnsServer& server, const Bytes& query, milliseconds timeout) {
    return run_task(context_, exchange_udp(server.endpoint(), query, timeout));
  }
  // Lets the aborted exchanges of the last race go, with the fake servers.
  void drop_upstreams() {
    // The servers must go first, as their pending receives would keep run() from returning.
    // restart() is needed because run_task leaves the context stopped, and run() would then return
    // at once without doing the cleanup.
    upstreams_.clear();
    context_.restart();
    context_.run();
  }
  static FakeDnsBehaviour answering(const char* address, milliseconds delay = milliseconds(0)) {
    FakeDnsBehaviour behaviour;
    behaviour.answers = {FakeRecord::a(address)};
    behaviour.delay = delay;
    return behaviour;
  }
  static FakeDnsBehaviour failing(std::uint8_t rcode, milliseconds delay = milliseconds(0)) {
    FakeDnsBehaviour behaviour;
    behaviour.rcode = rcode;
    behaviour.delay = delay;
    return behaviour;
  }
  // The response has to parse, since the result is dereferenced unchecked.
  static std::vector<asio::ip::address_v4> addresses(const Bytes& response) {
    return answer_ipv4_addresses(*parse_answers(response));
  }

  // Declared before the servers so that it is destroyed after them; they hold its executor.
  asio::io_context context_;
  std::vector<std::unique_ptr<FakeDnsServer>> upstreams_;
};

TEST_F(ResolverNet, ExchangeForwardsTheQueryUnchangedAndReturnsLargeAnswersWhole) {
  FakeDnsBehaviour big = answering("93.184.216.34");
  big.pad_to = 4000;
  auto& server = upstream(big);
  const Bytes query = testing::query(0x1234, "big.example.com", 1);
  auto response = exchange(server, query, milliseconds(1500));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  // 4000 bytes is far beyond the classic 512-byte UDP limit, so a small receive buffer would show
  // up here as a cut answer.
  EXPECT_GE(response->size(), 4000u);
  EXPECT_EQ(*response, tools::build_fake_response(query, big));
  EXPECT_EQ(server.received(), std::vector<Bytes>{query});
}

TEST_F(ResolverNet, ExchangeIgnoresDatagramsThatDoNotAnswerTheQuery) {
  for (Forgery forgery : {Forgery::WrongId, Forgery::WrongQuestion, Forgery::NotResponse}) {
    SCOPED_TRACE(static_cast<int>(forgery));
    FakeDnsBehaviour behaviour = answering("93.184.216.34");
    behaviour.forgery = forgery;
    auto& server = upstream(behaviour);
    const Bytes query = testing::query(0x7777, "example.com", 1);
    auto response = exchange(server, query, milliseconds(1500));
    ASSERT_TRUE(response.has_value());
    // The genuine answer must be the one returned, byte for byte, despite the forged datagram.
    EXPECT_EQ(*response, tools::build_fake_response(query, behaviour));

    // Now no genuine answer comes. The forged datagram must not end the wait either: the exchange
    // has to last its full 200 ms, checked with 10 ms of slack, and then report AllFailed.
    behaviour.forgery_only = true;
    server.set_behaviour(behaviour);
    const auto start = std::chrono::steady_clock::now();
    response = exchange(server, query, milliseconds(200));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ResolverError::Kind::AllFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(190));
  }
}

TEST_F(ResolverNet, RaceTakesTheFirstAcceptableAnswer) {
  FakeDnsBehaviour rebinding = answering("192.168.0.10");
  FakeDnsBehaviour forged = answering("6.6.6.6");
  forged.forgery = Forgery::WrongId;
  forged.forgery_only = true;
  // The first three upstreams give nothing usable: a SERVFAIL, a private address for a public
  // name, and a reply with the wrong id. The race must wait past them for the answer at 50 ms, and
  // must not wait for the one at 400 ms.
  upstream(failing(2));
  upstream(rebinding);
  upstream(forged);
  upstream(answering("93.184.216.34", milliseconds(50)));
  upstream(answering("93.184.216.99", milliseconds(400)));
  auto response = resolve("example.com");
  ASSERT_TRUE(response.has_value());
  EXPECT_FALSE(response->failure);
  EXPECT_EQ(addresses(response->response), std::vector{asio::ip::make_address_v4("93.184.216.34")});
}

TEST_F(ResolverNet, WithoutAnAcceptableAnswerTheFirstFailureIsTheAnswer) {
  FakeDnsBehaviour silent;
  silent.silent = true;
  const struct {
    const char* label;
    std::vector<FakeDnsBehaviour> upstreams;
    std::optional<unsigned> failure_rcode;  // nothing: AllFailed
  } cases[] = {
      {"refused after a rebinding answer", {answering("10.1.2.3"), failing(5, milliseconds(30))}, 5},
      {"the first failure of two", {failing(2, milliseconds(60)), failing(5), silent}, 5},
      {"only failures that arrive late", {failing(2, milliseconds(100)), silent}, 2},
      {"filtered answers only", {answering("10.1.2.3"), answering("127.0.0.1")}, std::nullopt},
      {"silence stays silence", {silent, silent}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& behaviour : c.upstreams)
      upstream(behaviour);
    auto response = resolve("example.com", milliseconds(300));
    if (c.failure_rcode) {
      ASSERT_TRUE(response.has_value());
      EXPECT_TRUE(response->failure);
      // The flags word sits at offset 2 of the header, after the id, and carries the rcode.
      EXPECT_EQ(rcode(read_u16(response->response, 2)), *c.failure_rcode);
      EXPECT_EQ(read_u16(response->response, 0), 0x4242);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message(), "All upstream resolvers failed or timed out");
    }
    // Without this the next case would also race against the servers of this one.
    drop_upstreams();
  }
}

TEST_F(ResolverNet, SilentUpstreamsFailAfterTheTimeout) {
  FakeDnsBehaviour silent;
  silent.silent = true;
  upstream(silent);
  upstream(silent);
  const auto start = std::chrono::steady_clock::now();
  auto response = resolve("example.com", milliseconds(300));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ResolverError::Kind::AllFailed);
  EXPECT_GE(elapsed, milliseconds(290));
  EXPECT_LT(elapsed, milliseconds(1200));
  EXPECT_FALSE(resolve("example.com", milliseconds(300), Transport::Tcp).has_value());

  // With no upstreams at all the race must end in an error instead of waiting for an answer.
  Endpoints none;
  EXPECT_FALSE(run_task(context_, resolve_upstreams(none, milliseconds(300), testing::query(1, "a.test", 1),
                                                    CacheKey{"a.test", 1, 1}))
                   .has_value());
}

TEST_F(ResolverNet, RaceAbortsTheExchangesStillRunning) {
  FakeDnsBehaviour silent;
  silent.silent = true;
  upstream(silent);
  upstream(answering("93.184.216.34"));
  // The answering upstream wins while the exchange with the silent one still has almost 5 seconds
  // to go.
  ASSERT_TRUE(resolve("example.com", milliseconds(5000)).has_value());
  // With the fake servers gone, only the aborted exchange could keep the context busy.
  upstreams_.clear();
  const auto start = std::chrono::steady_clock::now();
  context_.restart();
  // run() returns once no work is left. An exchange that was not aborted would hold it until the
  // 5-second timeout, well past the 2-second bound.
  context_.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

TEST_F(ResolverNet, OverTcpTheAnswerThatUdpCutShortArrivesWhole) {
  FakeDnsBehaviour big = answering("93.184.216.34");
  big.pad_to = 3000;
  big.truncated = true;  // what an upstream does when the answer does not fit a UDP reply
  auto& server = upstream(big);
  auto over_udp = resolve("big.example.com");
  ASSERT_TRUE(over_udp.has_value());
  EXPECT_TRUE(is_truncated(read_u16(over_udp->response, 2)));
  // The truncated reply is only the header and the question, as long as the query: 12 bytes of
  // header, 17 of name and 4 of type and class make 33.
  EXPECT_EQ(over_udp->response.size(), testing::query(0x4242, "big.example.com", 1).size());

  auto over_tcp = resolve("big.example.com", milliseconds(1500), Transport::Tcp);
  ASSERT_TRUE(over_tcp.has_value());
  EXPECT_FALSE(is_truncated(read_u16(over_tcp->response, 2)));
  EXPECT_GE(over_tcp->response.size(), 3000u);
  // The same behaviour has to give the complete, untruncated message over TCP, and the length
  // prefix of the framing must not be part of it.
  EXPECT_EQ(over_tcp->response,
            tools::build_fake_response(testing::query(0x4242, "big.example.com", 1), big, Forgery::None, true));
  EXPECT_EQ(server.tcp_queries_received(), 1u);
  EXPECT_EQ(server.received().back(), testing::query(0x4242, "big.example.com", 1));  // unchanged over TCP too
}

}  // namespace
}  // namespace qv::smartdns
