#include "platform/readiness_wait.hpp"

#include <array>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

struct Sockets {
  Sockets() {
    for (udp::socket& socket : sockets) {
      socket.open(udp::v4());
      socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
  }
  std::array<WaitHandle, 2> handles() {
    return {sockets[0].native_handle(), sockets[1].native_handle()};
  }
  void send_to(std::size_t index) {
    sender.send_to(asio::buffer("x", 1), sockets[index].local_endpoint());
  }
  void read(std::size_t index) {
    std::array<char, 8> buffer;
    sockets[index].receive(asio::buffer(buffer));
  }

  asio::io_context io;
  std::array<udp::socket, 2> sockets{udp::socket(io), udp::socket(io)};
  udp::socket sender{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST(ReadinessWait, ShowsEachSourceWhileItHasSomethingToRead) {
  Sockets sockets;
  auto wait = ReadinessWait::create(sockets.handles());
  ASSERT_TRUE(wait) << wait.error().message();
  std::array<bool, 2> ready{};

  sockets.send_to(1);
  ASSERT_TRUE((*wait)->wait(ready));
  EXPECT_EQ(ready, (std::array{false, true}));

  // Level-triggered: still there, shown again; a second source shows beside it.
  sockets.send_to(0);
  ASSERT_TRUE((*wait)->wait(ready));
  EXPECT_EQ(ready, (std::array{true, true}));

  sockets.read(1);
  ASSERT_TRUE((*wait)->wait(ready));
  EXPECT_EQ(ready, (std::array{true, false}));
}

TEST(ReadinessWait, SleepsUntilADatagramComes) {
  Sockets sockets;
  auto wait = ReadinessWait::create(sockets.handles());
  ASSERT_TRUE(wait);
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    sockets.send_to(0);
  });
  std::array<bool, 2> ready{};
  ASSERT_TRUE((*wait)->wait(ready));
  later.join();
  EXPECT_EQ(ready, (std::array{true, false}));
}

TEST(ReadinessWait, RefusesWhatCannotBeWaitedOn) {
  const std::array<WaitHandle, 1> closed{-1};
  const auto refused = ReadinessWait::create(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::error_code(EBADF, std::generic_category()));

  const std::array<WaitHandle, ReadinessWait::kMaxSources + 1> too_many{};
  EXPECT_FALSE(ReadinessWait::create(too_many));
}

}  // namespace
}  // namespace qv::platform
