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

#include "testing/wait_until.hpp"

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

using tools::wait_until;

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv::async::testing
