#pragma once
// The toolkit tests' fixture on the shared test runtime.

#include <chrono>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::async::testing {

// The shared test runtime with four threads, so that toolkit code meets real parallelism.
class AsyncTest : public ::testing::Test {
 protected:
  asio::any_io_executor executor() { return runtime_.executor(); }

  // Runs `body` on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime_.run(std::move(body));
  }

 private:
  tools::Runtime runtime_{4};
};

using tools::wait_until;

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv::async::testing
