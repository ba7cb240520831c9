#pragma once
// A multi-threaded io_context for the toolkit tests, and a way to run one coroutine on it to the end.

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace qv::async::testing {

class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~AsyncTest() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` on the pool and waits for its result; a body that hangs fails the test instead.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `condition` until it holds; false after `timeout`.
template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv::async::testing
