#include "platform/console_signals.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>

#include "testing/runtime.hpp"

namespace qv::platform {
namespace {

asio::awaitable<void> wait_on(ConsoleSignals& signals) { co_await signals.wait(); }

TEST(ConsoleSignals, TheEndOfTheSessionRunsTheShutdownPathAndHoldsTheWindowMeanwhile) {
  tools::Runtime runtime(1);
  auto signals = ConsoleSignals::create(runtime.executor());
  ASSERT_TRUE(signals.has_value()) << signals.error().message();
  HWND window = ::FindWindowW(kSessionWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_EQ(::GetParent(window), nullptr);

  auto waiter = asio::co_spawn(runtime.executor(), wait_on(**signals), asio::use_future);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The window answers only once the process has been put back, which here never happens: the message
  // times out while the shutdown path has started.
  DWORD_PTR answer = 0;
  EXPECT_EQ(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 300, &answer), 0);
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  signals->reset();  // lets the held message go and takes the window away
  EXPECT_EQ(::FindWindowW(kSessionWindowClass, nullptr), nullptr);
}

}  // namespace
}  // namespace qv::platform
