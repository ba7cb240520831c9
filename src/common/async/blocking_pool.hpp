#pragma once
// Pool of threads for blocking work (outside programs, blocking reads), so it never runs on the
// io_context's threads. `co_await pool.run_blocking(fn)` runs fn on a pool thread and resumes the awaiting
// coroutine on its own executor with fn's result (or its exception). A job cannot be interrupted: an
// abort of the awaiting task takes effect when the job returns.
// g++ 12 destroys a lambda temporary that captures by value twice when it is created inside a co_await
// expression, so name such a job first: `auto job = [name] { ... }; co_await pool.run_blocking(std::move(job));`
// (lambdas that capture nothing or only references are safe inline).

#include <cstddef>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { pool_.join(); }

  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    return asio::co_spawn(pool_.get_executor(), invoke(std::move(fn)), asio::use_awaitable);
  }

  // Waits for the jobs already queued; no new job may be started afterwards.
  void join() { pool_.join(); }

 private:
  // fn lives in this coroutine's frame, not in a temporary lambda that would be gone when it runs.
  template <class F>
  static asio::awaitable<std::invoke_result_t<F&>> invoke(F fn) {
    co_return fn();
  }

  asio::thread_pool pool_;
};

}  // namespace qv::async
