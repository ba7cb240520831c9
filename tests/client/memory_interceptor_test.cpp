/*
 * Exercises the in-memory interceptor, which hands queued datagrams and errors to a reader and
 * records injected replies. The tests cover the order of reads, truncation to the reader's buffer,
 * waking a blocked reader on shutdown, and waiting for a number of injections. Helper threads are
 * joined before the state they share is checked.
 */
#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/memory_interceptor.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint kServer(asio::ip::make_address_v4("198.51.100.7"), 3074);

TEST(InterceptorErrorTest, MessageIsTheDebugForm) {
  EXPECT_EQ(InterceptorError{"Non-UDP or malformed IPv4 packet"}.message(),
            "FilterError(\"Non-UDP or malformed IPv4 packet\")");
  EXPECT_EQ(InterceptorError{"a \"b\" \\ c\n\t\x01"}.message(), "FilterError(\"a \\\"b\\\" \\\\ c\\n\\t\\u{1}\")");
  EXPECT_EQ(fmt::format("{}", InterceptorError{"x"}), "FilterError(\"x\")");
}

TEST(MemoryInterceptorTest, ReadsQueuedDatagramsAndErrorsInOrderAndCutsToTheBuffer) {
  MemoryInterceptor interceptor;
  const std::array<std::uint8_t, 5> payload{1, 2, 3, 4, 5};
  interceptor.push_read_error(InterceptorError{"bad packet"});
  interceptor.push_caught(payload, kServer);

  // Shorter than the 5-byte payload on purpose: the read succeeds and reports 3, the bytes copied,
  // not the original size.
  std::array<std::uint8_t, 3> buffer{};
  auto first = interceptor.recv_intercepted(buffer);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text, "bad packet");
  auto second = interceptor.recv_intercepted(buffer);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->length, 3u);
  EXPECT_EQ(second->remote, kServer);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 3>{1, 2, 3}));
}

TEST(MemoryInterceptorTest, ShutdownWakesABlockedReaderAndLeavesQueuedDatagramsReadable) {
  MemoryInterceptor interceptor;
  std::array<std::uint8_t, 16> buffer{};
  std::thread reader([&] {
    auto blocked = interceptor.recv_intercepted(buffer);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().text, MemoryInterceptor::SHUT_DOWN_TEXT);
  });
  // The pause makes it likely that the reader is already blocked. If it is not, its read still
  // fails with the same text, because the queue is empty after shutdown.
  std::this_thread::sleep_for(20ms);
  interceptor.shutdown();
  reader.join();

  const std::array<std::uint8_t, 1> payload{9};
  // Shutdown does not discard or refuse datagrams: this one is queued afterwards and read normally
  // before reads fail again.
  interceptor.push_caught(payload, kServer);
  EXPECT_TRUE(interceptor.recv_intercepted(buffer).has_value());
  EXPECT_FALSE(interceptor.recv_intercepted(buffer).has_value());       // and then fails at once
  EXPECT_TRUE(interceptor.inject_reply(payload, kServer).has_value());  // injection outlives shutdown
}

TEST(MemoryInterceptorTest, WaitsForInjections) {
  MemoryInterceptor interceptor;
  const std::array<std::uint8_t, 2> payload{7, 8};
  // Nothing has been injected yet, so the wait runs out and returns false.
  EXPECT_FALSE(interceptor.wait_for_injected(1, 10ms));
  std::thread injector([&] {
    std::this_thread::sleep_for(10ms);
    (void)interceptor.inject_reply(payload, kServer);
    (void)interceptor.inject_reply(payload, kServer);
  });
  // The count is a total, so one injection is not enough. The 10 s is only an upper limit; the
  // wait ends once the second reply is recorded.
  EXPECT_TRUE(interceptor.wait_for_injected(2, 10s));
  injector.join();
  const auto injected = interceptor.injected();
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0].payload, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(injected[0].from, kServer);
}

}  // namespace
}  // namespace qv::client
