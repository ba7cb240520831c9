#include "desktop/port_claim.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/http_test_client.hpp"
#include "platform/tcp_listener.hpp"
#include "testing/runtime.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const PortClaimLimits kFast{5, 60ms};

class PortClaim : public ::testing::Test {
 protected:
  tools::Runtime runtime{2};
  asio::io_context io;

  tcp::acceptor hold_free_port() {
    auto held = platform::bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    EXPECT_TRUE(held.has_value());
    return std::move(*held);
  }
};

TEST_F(PortClaim, GivesUpAfterFiveAttemptsWhileAnotherInstanceListens) {
  tcp::acceptor other = hold_free_port();
  const auto started = std::chrono::steady_clock::now();
  auto claimed = runtime.run(claim_interface_port(other.local_endpoint(), kFast));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(claimed.has_value());
  EXPECT_FALSE(claimed->has_value());
  EXPECT_GE(took, 5 * 60ms);  // the pause follows the fifth attempt too
}

TEST_F(PortClaim, ClaimsAPortFreedBetweenAttempts) {
  tcp::acceptor other = hold_free_port();
  const tcp::endpoint address = other.local_endpoint();
  std::thread release([&] {
    std::this_thread::sleep_for(90ms);  // during the second pause
    other.close();
  });
  auto claimed = runtime.run(claim_interface_port(address, kFast));
  release.join();
  ASSERT_TRUE(claimed.has_value());
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->local_endpoint(), address);
}

TEST_F(PortClaim, OtherBindErrorsEndAtOnce) {
  // An address that is no local interface's.
  const auto started = std::chrono::steady_clock::now();
  auto claimed = runtime.run(claim_interface_port({asio::ip::make_address_v4("192.0.2.1"), 0}, kFast));
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error(), asio::error::address_in_use);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60ms);
}

// The previous instance served a connection and closed it first, so its end sits in TIME_WAIT: a restart
// must still claim the port, or it would take itself for a second instance.
TEST_F(PortClaim, RestartAfterAServedConnectionClaimsThePort) {
  tcp::endpoint address;
  {
    tcp::acceptor previous = hold_free_port();
    address = previous.local_endpoint();
    test::HttpTestClient client(address.port());
    tcp::socket served = previous.accept();
    served.close();  // the server closes first
    std::this_thread::sleep_for(20ms);
    client.read_all();
  }
  auto claimed = runtime.run(claim_interface_port(address, kFast));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(claimed->has_value());
}

}  // namespace
}  // namespace qv::desktop
