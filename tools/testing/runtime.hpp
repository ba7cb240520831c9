#pragma once
// A multi-threaded io_context for tests and benchmarks, and a way to run one coroutine on it to its end
// from a plain thread.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace qv::tools {

class Runtime {
 public:
  // `on_thread_start` runs first on every worker thread (a benchmark marks the threads it counts).
  explicit Runtime(int threads = 2, std::function<void()> on_thread_start = {}) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, on_thread_start] {
        if (on_thread_start) {
          on_thread_start();
        }
        io_.run();
      });
    }
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `op` on the runtime and waits for its result on the calling thread. An `op` that has not finished
  // after a minute ends the program: a hung test fails at once instead of at the test runner's timeout.
  template <class T>
  T run(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      return finished(asio::co_spawn(io_, std::move(op), asio::use_future)).get();
    } else {
      // use_future needs a default-constructible result; Result<T, E> is not.
      return std::move(*finished(asio::co_spawn(io_, optional_of(std::move(op)), asio::use_future)).get());
    }
  }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> inner) {
    co_return co_await std::move(inner);
  }

  template <class Future>
  static Future finished(Future future) {
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      std::fprintf(stderr, "Runtime::run: the coroutine did not finish within a minute\n");
      std::abort();
    }
    return future;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace qv::tools
