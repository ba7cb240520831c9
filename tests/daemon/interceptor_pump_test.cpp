#include "daemon/interceptor_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/client_test_support.hpp"
#include "client/loopback_fixture.hpp"
#include "testing/memory_interceptor.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using asio::ip::udp;
using client::InterceptorError;
using client::MemoryInterceptor;

udp::endpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

class InterceptorPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = client::test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint());
    ASSERT_TRUE(client);
    pump = std::thread([this] {
      run_interceptor_pump({running, interceptor, last, client, [this] { pauses.fetch_add(1); }});
      pump_ended = true;
    });
  }
  void TearDown() override {
    // The flag falls before the shutdown, so the pump cannot meet a shut-down interceptor while
    // still told to run. A test may already have done both, so both must bear repeating.
    running->store(false);
    interceptor->shutdown();
    pump.join();
  }
  // The lambda's return type drops the reference, so the caller gets a copy and holds nothing the
  // pump's thread may write.
  std::optional<LastDestination::Seen> seen() {
    return last->destination.with([](auto& d) { return d; });
  }

  client::test::LogCapture log;
  client::test::Runtime runtime{1};
  client::test::PlainPeer relay_a;
  client::test::PlainPeer relay_b;
  std::shared_ptr<client::MultipathClient> client;
  std::shared_ptr<MemoryInterceptor> interceptor = std::make_shared<MemoryInterceptor>();
  std::shared_ptr<LastDestination> last = std::make_shared<LastDestination>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> pauses{0};
  std::atomic<bool> pump_ended{false};
  std::thread pump;
};

TEST_F(InterceptorPumpTest, PrivateDestinationsAreDroppedPublicOnesRecordedAndSent) {
  interceptor->push_caught(std::vector<std::uint8_t>(40, 1), ep("192.168.1.10", 3074));
  // The log line proves the pump has taken the packet, so the silence checked next means a drop
  // and not a late start.
  ASSERT_TRUE(
      tools::wait_until([&] { return log.count("outbound 40 bytes -> 192.168.1.10:3074 (tunnelable: false)") == 1; }));
  EXPECT_FALSE(relay_a.receive(std::chrono::milliseconds(100)));
  EXPECT_FALSE(seen());

  interceptor->push_caught(std::vector<std::uint8_t>(40, 2), ep("203.0.113.9", 3074));
  EXPECT_TRUE(relay_a.receive());
  ASSERT_TRUE(seen());
  EXPECT_EQ(seen()->address, asio::ip::make_address_v4("203.0.113.9"));
  EXPECT_EQ(log.count("outbound 40 bytes -> 203.0.113.9:3074 (tunnelable: true)"), 1u);

  // Too large to seal: the dispatch fails, the destination is recorded all the same.
  interceptor->push_caught(std::vector<std::uint8_t>(2000, 3), ep("198.51.100.7", 27015));
  ASSERT_TRUE(tools::wait_until([&] { return seen() && seen()->address.to_string() == "198.51.100.7"; }));
  EXPECT_FALSE(relay_a.receive(std::chrono::milliseconds(100)));
}

TEST_F(InterceptorPumpTest, PausesOnlyAfterFailingReadsAndLogsTheFirstTwenty) {
  // These five carry the `true` flag and must be logged without a pause. With the 20 unflagged
  // ones that makes 25 errors: 20 pauses, but log lines stop at 20, which is 5 of this kind and 15
  // of the other.
  for (int i = 0; i < 5; ++i) {
    interceptor->push_read_error(InterceptorError{"Non-UDP or malformed IPv4 packet", true});
  }
  for (int i = 0; i < 20; ++i) {
    interceptor->push_read_error(InterceptorError{"Wintun receive error: gone"});
  }
  // Queued last, this packet marks the end: once the relay has it, the errors before it have been
  // handled and the counters are final.
  interceptor->push_caught(std::vector<std::uint8_t>(8, 4), ep("203.0.113.9", 3074));
  ASSERT_TRUE(relay_a.receive());
  EXPECT_EQ(pauses.load(), 20);
  EXPECT_EQ(log.count("interceptor read error: "), 20u);
  EXPECT_EQ(log.count("interceptor read error: FilterError(\"Non-UDP or malformed IPv4 packet\")"), 5u);
  EXPECT_EQ(log.count("interceptor read error: FilterError(\"Wintun receive error: gone\")"), 15u);
}

TEST_F(InterceptorPumpTest, EndsByItselfWhenTheAdapterIsGone) {
  interceptor->push_read_error(InterceptorError{.text = "Wintun receive error: gone", .adapter_gone = true});
  interceptor->push_caught(std::vector<std::uint8_t>(8, 5), ep("203.0.113.9", 3074));
  ASSERT_TRUE(tools::wait_until([&] { return pump_ended.load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(running->load());
  EXPECT_EQ(log.count("The tunnel adapter is gone, so the tunnel ends: FilterError(\"Wintun receive error: gone\")"),
            1u);
  EXPECT_FALSE(relay_a.receive(std::chrono::milliseconds(100)));  // nothing read after it
  EXPECT_EQ(pauses.load(), 0);
}

TEST_F(InterceptorPumpTest, EndsOnceStoppedAndShutDown) {
  running->store(false);
  interceptor->shutdown();
  EXPECT_TRUE(tools::wait_until([&] { return pump_ended.load(); }, std::chrono::seconds(5)));
}

TEST(LastDestinationWriters, ClearEmptiesBoth) {
  LastDestination last;
  // Clearing a record that is already empty must leave it empty.
  clear_last_destination(last);
  EXPECT_FALSE(last.destination.with([](auto& d) { return d; }));
  record_last_destination(last, asio::ip::make_address_v4("203.0.113.9"), MonoTime(std::chrono::seconds(5)));
  last.direct_rtt_us = 1234;
  clear_last_destination(last);
  EXPECT_FALSE(last.destination.with([](auto& d) { return d; }));
  EXPECT_EQ(last.direct_rtt_us.load(), 0u);
}

}  // namespace
}  // namespace qv::daemon
