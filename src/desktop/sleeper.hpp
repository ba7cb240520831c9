#pragma once
// The pauses of the desktop's loops, a seam so that tests run the loops' cycles without waiting.

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::desktop {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) = 0;
};

class TimerSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace qv::desktop
