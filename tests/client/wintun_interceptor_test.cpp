/*
 * Drives the interceptor over a fake tunnel adapter and a fake process runner, so neither a driver
 * nor a route command is needed. Raw IPv4 packets are queued in the adapter's control object,
 * received through the interceptor, and replies are read back from the list of packets the adapter
 * was given. The control object and the runner are shared with the interceptor's parts, which lets
 * a test inject failures and inspect the effects afterwards. Replies depend on the packets read
 * before them, so the order of reads and injections matters.
 */
#include "client/wintun_interceptor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "client_test_support.hpp"
#include "loopback_fixture.hpp"
#include "raw_packets.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/fake_tunnel_adapter.hpp"

namespace qv::client {
namespace {

using asio::ip::udp;
using test::RawPacket;
using testing::FakeProcessRunner;
using testing::FakeTunnelAdapter;

udp::endpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

class WintunInterceptorTest : public ::testing::Test {
 protected:
  WintunInterceptorTest()
      : interceptor("Quorvantelis", std::make_unique<FakeTunnelAdapter>(adapter), asio::ip::make_address_v4("10.8.0.2"),
                    routes) {}

  // Queues one packet and receives it at once. The buffer is resized to buffer_size first, because
  // its size limits how much payload the interceptor can deliver.
  Result<InterceptedDatagram, InterceptorError> read(const RawPacket& packet, std::size_t buffer_size = 2048) {
    adapter->push_packet(packet.bytes());
    buffer.assign(buffer_size, 0);
    return interceptor.recv_intercepted(buffer);
  }
  // The destination endpoint and payload of the last packet written into the adapter.
  std::pair<udp::endpoint, std::string> last_sent() const {
    // Needs at least one sent packet, as back() on an empty list is undefined. The offsets assume
    // a 20-byte IPv4 header without options: destination address at 16, UDP destination port at 20
    // + 2, payload at 20 + 8. Port 50000 arrives as bytes 195 and 80, and 195 * 256 + 80 gives it
    // back.
    const auto sent = adapter->sent();
    const auto& p = sent.back();
    const asio::ip::address_v4 to({p[16], p[17], p[18], p[19]});
    return {udp::endpoint(to, static_cast<std::uint16_t>(p[22] << 8 | p[23])), std::string(p.begin() + 28, p.end())};
  }

  test::LogCapture log;
  // Declaration order matters here: routes is built from processes, and the interceptor's
  // constructor arguments use both adapter and routes, so those must be initialized first.
  std::shared_ptr<FakeProcessRunner> processes = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<HostRoutes> routes = std::make_shared<HostRoutes>(processes);
  std::shared_ptr<FakeTunnelAdapter::Control> adapter = std::make_shared<FakeTunnelAdapter::Control>();
  WindowsWintunInterceptor interceptor;
  std::vector<std::uint8_t> buffer;
};

TEST_F(WintunInterceptorTest, ReadsUdpAndRepliesToTheGame) {
  const auto read_result = read({.payload = "hello"});
  ASSERT_TRUE(read_result.has_value());
  EXPECT_EQ(read_result->length, 5u);
  EXPECT_EQ(read_result->remote, ep("203.0.113.9", 3074));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");

  ASSERT_TRUE(interceptor.inject_reply(test::bytes_of("olleh"), ep("203.0.113.9", 3074)).has_value());
  const auto packet = adapter->sent().back();
  // 20 bytes of IPv4 header, 8 of UDP header and 5 of payload.
  ASSERT_EQ(packet.size(), 33u);
  // The source address of the reply is the remote server's, so the game sees an answer from the
  // endpoint it wrote to.
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 12, packet.begin() + 16),
            (std::vector<std::uint8_t>{203, 0, 113, 9}));
  EXPECT_EQ(last_sent(), std::make_pair(ep("192.168.1.20", 50000), std::string("olleh")));
}

TEST_F(WintunInterceptorTest, NatFollowsTheLatestSenderAndFallsBackToTheAdapter) {
  ASSERT_TRUE(read({}).has_value());
  // Same remote as the read before, but another local sender, which replaces the first as the
  // target of replies.
  ASSERT_TRUE(read({.source = {192, 168, 1, 21}, .source_port = 40000}).has_value());
  ASSERT_TRUE(interceptor.inject_reply(test::bytes_of("r"), ep("203.0.113.9", 3074)).has_value());
  EXPECT_EQ(last_sent().first, ep("192.168.1.21", 40000));
  // No packet to this remote was read, so there is no sender to answer. The reply goes to the
  // adapter's own address, with the remote's port 27015 as the destination port.
  ASSERT_TRUE(interceptor.inject_reply(test::bytes_of("r"), ep("198.51.100.7", 27015)).has_value());
  EXPECT_EQ(last_sent().first, ep("10.8.0.2", 27015));
}

TEST_F(WintunInterceptorTest, PayloadCutToTheBuffer) {
  const auto read_result = read({.payload = "0123456789"}, 4);
  ASSERT_TRUE(read_result.has_value());
  // A payload of 10 bytes in a 4-byte buffer is a successful read of 4, not an error.
  EXPECT_EQ(read_result->length, 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "0123");
}

TEST_F(WintunInterceptorTest, TcpRemovesTheRouteOthersAreOnlyRejected) {
  struct Case {
    const char* what;
    RawPacket packet;
    bool removes_route;
  };
  const Case cases[] = {
      {"TCP", {.protocol = 6}, true},
      {"TCP of 19 bytes", {.protocol = 6, .cut_to = 19}, false},
      {"IPv6", {.version = 6}, false},
      {"malformed UDP", {.udp_length = 3}, false},
  };
  for (const auto& c : cases) {
    // Both records are emptied for each case, so the counts below belong to this packet alone.
    processes->clear();
    log.clear();
    const auto read_result = read(c.packet);
    ASSERT_FALSE(read_result.has_value()) << c.what;
    // Every rejected packet gives the same error, whether or not a route was removed; its flag is
    // true, unlike that of the adapter failure tested below.
    EXPECT_EQ(read_result.error(), (InterceptorError{"Non-UDP or malformed IPv4 packet", true})) << c.what;
    if (c.removes_route) {
      EXPECT_EQ(log.count("TCP packet caught in Wintun for 203.0.113.9: emergency removing route to keep Game "
                          "Coordinator alive!"),
                1u);
      EXPECT_EQ(processes->command_lines().size(), 1u);
    } else {
      EXPECT_TRUE(processes->command_lines().empty()) << c.what;
      EXPECT_EQ(log.count("TCP packet caught"), 0u) << c.what;
    }
  }
}

// The adapter's own text is kept behind a prefix that tells a failed receive from a failed send.
TEST_F(WintunInterceptorTest, AdapterFailures) {
  adapter->push_failure("driver gone");
  const auto failed = interceptor.recv_intercepted(buffer);
  EXPECT_EQ(failed.error(), (InterceptorError{"Wintun receive error: driver gone", false}));

  adapter->fail_sends("ring full");
  EXPECT_EQ(interceptor.inject_reply(test::bytes_of("r"), ep("203.0.113.9", 3074)).error().text,
            "Wintun packet alloc error: ring full");
}

TEST_F(WintunInterceptorTest, ShutdownDrainsThenFails) {
  // Queued before the shutdown, so the first receive still delivers it; only the second, with the
  // queue empty, reports the wake-up. Replies can still be injected after that.
  adapter->push_packet(RawPacket{}.bytes());
  interceptor.shutdown();
  buffer.assign(64, 0);
  EXPECT_TRUE(interceptor.recv_intercepted(buffer).has_value());
  const auto after = interceptor.recv_intercepted(buffer);
  EXPECT_EQ(after.error().text, std::string("Wintun receive error: ") + FakeTunnelAdapter::kWokenText);
  EXPECT_TRUE(interceptor.inject_reply(test::bytes_of("still"), ep("203.0.113.9", 3074)).has_value());
}

}  // namespace
}  // namespace qv::client
