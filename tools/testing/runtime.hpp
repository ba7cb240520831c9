#pragma once
// A multi-threaded io_context for tests and benchmarks, and a way to run one coroutine on it to its end
// from a plain thread.

#include <functional>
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

  // Runs `op` on the runtime and waits for its result on the calling thread.
  template <class T>
  T run(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(op), asio::use_future).get();
    } else {
      // use_future needs a default-constructible result; Result<T, E> is not.
      auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
      };
      return std::move(*asio::co_spawn(io_, wrapped(std::move(op)), asio::use_future).get());
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace qv::tools
