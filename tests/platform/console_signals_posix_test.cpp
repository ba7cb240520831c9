/*
 * Sends real signals to the test process itself and checks that the first one ends a pending wait,
 * while later ones neither kill the process nor keep a new wait from finishing.
 */
#include "platform/console_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>

#include "testing/runtime.hpp"

namespace qv::platform {
namespace {

asio::awaitable<void> wait_on(ConsoleSignals& signals) { co_await signals.wait(); }

TEST(ConsoleSignals, FirstSignalEndsTheWaitAndLaterOnesAreSwallowed) {
  for (const int first : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    tools::Runtime runtime(1);
    auto signals = ConsoleSignals::create(runtime.executor());
    ASSERT_TRUE(signals.has_value());
    auto waiter = asio::co_spawn(runtime.executor(), wait_on(**signals), asio::use_future);
    // Still pending after 50 ms: without this check, a wait that returned at once would pass the
    // ready check below.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ::kill(::getpid(), first);
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready) << first;
    // A second signal of any of the four would end the process without its listeners.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    // This wait starts after the signals were sent, yet must finish as well.
    auto again = asio::co_spawn(runtime.executor(), wait_on(**signals), asio::use_future);
    EXPECT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace qv::platform
