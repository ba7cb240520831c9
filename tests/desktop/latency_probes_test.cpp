#include "desktop/latency_probes.hpp"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "fixture_text.hpp"
#include "platform/tcp_probe.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/manual_clock.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::ProbeSource;
using testing::FakeProcessRunner;

#ifdef _WIN32
// Windows ping takes its wait in milliseconds, the Linux one in seconds, so both lines wait one
// second. -n differs as well: the echo count here, numeric output there.
const std::vector<std::string> kPingArgs = {"ping", "-n", "1", "-w", "1000"};
#else
const std::vector<std::string> kPingArgs = {"ping", "-n", "-c", "1", "-W", "1"};
#endif

// The host goes last, after all options, because the tests compare the whole argument list in
// order.
std::vector<std::string> ping_line(std::string host) {
  auto line = kPingArgs;
  line.push_back(std::move(host));
  return line;
}

class ProberTest : public ::testing::Test {
 protected:
  ProberTest() {
    seams.runner = runner;
    seams.clock = clock;
    // The lambdas capture this and read connect_result and route_table when called, so a test can
    // change either after its prober is built. The prober is a local of the test body and so ends
    // before the fixture it points into.
    seams.connect = [this](std::string_view target, const std::optional<ProbeSource>& source) {
      connects.emplace_back(target);
      sources.push_back(source);
      return connect_result;
    };
    seams.read_route_table = [this] { return route_table; };
  }

  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  ProbeSeams seams;
  std::vector<std::string> connects;
  std::vector<std::optional<ProbeSource>> sources;
  // Empty stands for a connect that failed, which is how each test starts.
  std::optional<std::chrono::steady_clock::duration> connect_result;
  std::optional<std::string> route_table = test::fixture_text("proc_net_route.txt");
};

TEST_F(ProberTest, PingFiguresAndTheConnectFallback) {
  LatencyProber prober(seams);
  runner->set_script([](const auto&) { return FakeProcessRunner::output(test::fixture_text("ping_en.txt")); });
  EXPECT_EQ(prober.measure_ping("200.160.6.199", 80), 23u);
  EXPECT_EQ(runner->command_lines(), std::vector<std::vector<std::string>>{ping_line("200.160.6.199")});
  EXPECT_TRUE(runner->requests()[0].options.no_console_window);
  EXPECT_TRUE(connects.empty());

  // No figure (or a program that cannot start): the connect decides, at least 1 ms, truncated.
  runner->set_script([](const auto&) { return FakeProcessRunner::output(test::fixture_text("ping_en_timeout.txt")); });
  connect_result = 1500us;
  EXPECT_EQ(prober.measure_ping("10.0.0.5", 443), 1u);
  connect_result = 400us;
  EXPECT_EQ(prober.measure_ping("10.0.0.5", 443), 1u);
  runner->set_script([](const auto&) { return FakeProcessRunner::start_failure(); });
  connect_result = 7900us;
  EXPECT_EQ(prober.measure_ping("10.0.0.5:8080", 443), 7u);
  connect_result.reset();
  EXPECT_EQ(prober.measure_ping("gateway.invalid", 80), 0u);
  EXPECT_EQ(connects,
            (std::vector<std::string>{"10.0.0.5:443", "10.0.0.5:443", "10.0.0.5:8080", "gateway.invalid:80"}));
  EXPECT_EQ(runner->command_lines().back(), ping_line("gateway.invalid"));
  EXPECT_EQ(runner->command_lines()[3], ping_line("10.0.0.5:8080"));  // passed to ping unchanged
}

// iputils writes a loopback reply as "time=0.045 ms" where Windows writes "time<1ms": a reply under 1 ms
// either way, never a lost one.
TEST_F(ProberTest, AReplyUnderOneMillisecondIsAReply) {
  LatencyProber prober(seams);
  runner->set_script(
      [](const auto&) { return FakeProcessRunner::output(test::fixture_text("ping_iputils_fast.txt")); });
  connect_result.reset();  // nothing accepts the connect: a fallback would give 0
#ifdef _WIN32
  EXPECT_EQ(prober.measure_ping("127.0.0.1", 443), 0u);  // Windows never writes such a figure
#else
  EXPECT_EQ(prober.measure_ping("127.0.0.1", 443), 1u);
  EXPECT_TRUE(connects.empty());
#endif
  runner->set_script([](const auto&) { return FakeProcessRunner::output(test::fixture_text("ping_en_lt1.txt")); });
  EXPECT_EQ(prober.measure_ping("127.0.0.1", 443), 1u);
}

TEST_F(ProberTest, DirectProbesAreCachedForTwelveSeconds) {
  LatencyProber prober(seams);
  runner->set_script([](const auto&) { return FakeProcessRunner::output("tempo=31ms"); });
  // The cache is keyed by host alone: this entry, stored for port 27015, answers the calls for
  // port 80 below.
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.9", 27015), 31u);
  clock->advance(5s);
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.9", 80), 31u);  // any port
  clock->advance(6900ms);
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.9", 80), 31u);  // 11.9 s
  EXPECT_EQ(runner->requests().size(), 1u);
  // The steps add up to 5 + 6.9 + 0.1 = 12.0 s. An entry is used only while younger than twelve
  // seconds, so this call runs ping again and stores 9.
  clock->advance(100ms);
  runner->set_script([](const auto&) { return FakeProcessRunner::output("time=9ms"); });
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.9", 80), 9u);  // 12.0 s: measured again
  EXPECT_EQ(runner->requests().size(), 2u);

  // A failed probe is not cached and does not hide behind the older figure.
  clock->advance(20s);
  runner->set_script([](const auto&) { return FakeProcessRunner::output("Request timed out."); });
  // connect_result is still empty, so the connect cannot supply a figure either, and the result is
  // 0 rather than the 9 stored earlier.
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.9", 80), 0u);
#ifdef _WIN32
  const auto lines = runner->command_lines();
  EXPECT_EQ(lines.back(), (std::vector<std::string>{"tracert", "-d", "-h", "8", "-w", "250", "203.0.113.9"}));
  runner->set_script([](const platform::ProcessRequest& request) {
    return FakeProcessRunner::output(request.program == "tracert" ? test::fixture_text("tracert_en.txt") : "");
  });
  // The clock has not moved since the failed probe, so a cached 0 would be returned here. Only
  // tracert prints times now, and its figure is taken.
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.9", 80), 26u);
#else
  EXPECT_EQ(runner->command_lines().back(), ping_line("203.0.113.9"));  // no tracert here
#endif
}

TEST_F(ProberTest, ARoutedServerIsProbedOnlyFromThePhysicalInterface) {
  LatencyProber prober(seams);
#ifdef _WIN32
  runner->set_script([](const platform::ProcessRequest& request) {
    return FakeProcessRunner::output(request.program == "route" ? test::fixture_text("route_print_en.txt") : "");
  });
  // Windows names the source by its address, Linux by its device name, so just one of the two
  // ProbeSource fields is filled.
  const ProbeSource physical{"", asio::ip::make_address_v4("192.168.0.20")};
  const std::vector<std::string> bound_ping = {"ping", "-n", "1", "-w", "1000", "-S", "192.168.0.20", "203.0.113.9"};
#else
  const ProbeSource physical{"wlan0", std::nullopt};
  const std::vector<std::string> bound_ping = {"ping", "-n", "-c", "1", "-W", "1", "-I", "wlan0", "203.0.113.9"};
#endif
  // The true argument marks the server as routed. A normal ping could then travel through the
  // tunnel and measure the wrong path, so ping and connect must both carry the physical source.
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.9", 27015, true), 0u);
  const auto lines = runner->command_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), bound_ping);  // and no tracert after it
  EXPECT_EQ(connects, std::vector<std::string>{"203.0.113.9:27015"});
  EXPECT_EQ(sources, std::vector<std::optional<ProbeSource>>{physical});

  // Without a known physical interface nothing is sent at all.
  runner->clear();
  // A new address is used below, so nothing learned about the first one can answer for it.
  connects.clear();
  route_table = std::nullopt;
  runner->set_script([](const auto&) { return FakeProcessRunner::output(""); });
  EXPECT_EQ(prober.measure_direct_ping("203.0.113.10", 27015, true), 0u);
  // The route command may still run on Windows to look for the interface, so the test checks
  // program names instead of expecting no commands.
  for (const auto& line : runner->command_lines()) {
    EXPECT_NE(line[0], "ping");
    EXPECT_NE(line[0], "tracert");
  }
  EXPECT_TRUE(connects.empty());
}

TEST_F(ProberTest, DefaultGateway) {
  LatencyProber prober(seams);
#ifdef _WIN32
  runner->set_script([](const auto&) { return FakeProcessRunner::output(test::fixture_text("route_print_en.txt")); });
  EXPECT_EQ(prober.default_gateway(), "192.168.0.1");
  EXPECT_EQ(runner->command_lines(), (std::vector<std::vector<std::string>>{{"route", "print", "0.0.0.0"}}));
  runner->set_script([](const auto&) { return FakeProcessRunner::start_failure(); });
#else
  EXPECT_EQ(prober.default_gateway(), "192.168.0.1");
  route_table = std::nullopt;
#endif
  // The first answer is not kept: once the route data is gone, the gateway is gone too.
  EXPECT_EQ(prober.default_gateway(), std::nullopt);
}

TEST(TcpConnectProbe, LoopbackListenerAndClosedPort) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below. Nothing calls accept: the
  // kernel completes the handshake for a listening socket, which is enough for a connect to
  // succeed.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto open = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  EXPECT_TRUE(platform::time_tcp_connect(open, std::nullopt, 800ms));
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  const auto refused = "127.0.0.1:" + std::to_string(closed_port);
  // Binding and then closing yields a port number that was free a moment ago, so a connect to it
  // is refused.
  closed.close();
  EXPECT_FALSE(platform::time_tcp_connect(refused, std::nullopt, 800ms));
  // A target needs a port, and one that fits in 16 bits: a bare address and 99999 both give no
  // time.
  EXPECT_FALSE(platform::time_tcp_connect("127.0.0.1", std::nullopt, 800ms));
  EXPECT_FALSE(platform::time_tcp_connect("127.0.0.1:99999", std::nullopt, 800ms));

  // With the connect seam left empty the prober makes real connects, so the open port gives at
  // least 1 even when loopback answers in microseconds.
  LatencyProber prober(ProbeSeams{std::make_shared<FakeProcessRunner>(), {}, {}, {}});
  EXPECT_GE(prober.measure_ping("127.0.0.1", listener.local_endpoint().port()), 1u);
  EXPECT_EQ(prober.measure_ping("127.0.0.1", closed_port), 0u);

#ifndef _WIN32
  // Bound to a device: through loopback's own it connects, through one that does not exist nothing goes.
  EXPECT_TRUE(platform::time_tcp_connect(open, ProbeSource{"lo", std::nullopt}, 800ms));
  EXPECT_FALSE(platform::time_tcp_connect(open, ProbeSource{"qv-none0", std::nullopt}, 800ms));
#else
  EXPECT_TRUE(platform::time_tcp_connect(open, ProbeSource{"", asio::ip::make_address_v4("127.0.0.1")}, 800ms));
#endif
}

}  // namespace
}  // namespace qv::desktop
