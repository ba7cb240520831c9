#pragma once
// Pool of threads for blocking work (outside programs, blocking reads), so it never runs on the
// io_context's threads. `co_await pool.run_blocking(job)` runs the job on a pool thread and resumes the
// awaiting coroutine on its own executor with the job's result (or its exception). A job cannot be
// interrupted: once asked for it runs to its end, and an abort or a cancellation of the awaiting task takes
// effect when the job returns. (The job is deliberately not tied to the awaiter's cancellation slot: that
// slot belongs to the awaiter's strand and must not be reached from a pool thread.)
// The job is a named object, moved from at the call: g++ 12 destroys a lambda temporary that is created
// inside a co_await expression twice, which would free what it captured by value a second time. Taking
// the job by reference makes that form a compile error instead:
//   auto job = [request] { return run(request); };
//   auto result = co_await pool.run_blocking(job);

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

namespace detail {

// Runs the job on `runner`, then hands its outcome to the awaiter's executor, which it keeps busy meanwhile.
template <class Runner>
struct StartJob {
  Runner runner;

  template <class Handler, class Fn>
  void operator()(Handler handler, Fn fn) const {
    auto resume_on = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(runner, [handler = std::move(handler), resume_on = std::move(resume_on), fn = std::move(fn)]() mutable {
      using R = std::invoke_result_t<Fn&>;
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) { failure = std::current_exception(); }
        asio::dispatch(resume_on, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) { failure = std::current_exception(); }
        asio::dispatch(resume_on, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
          std::move(handler)(failure, std::move(result));
        });
      }
    });
  }
};

template <class R>
asio::awaitable<R> value_of(asio::awaitable<std::optional<R>> outcome) {
  co_return std::move(*co_await std::move(outcome));
}

// Not a coroutine: the job is moved into the operation at once.
template <class Runner, class F>
asio::awaitable<std::invoke_result_t<F&>> run_job(const Runner& runner, F& job) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        StartJob<Runner>{runner}, asio::use_awaitable, std::move(job));
  } else {
    return value_of<R>(asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        StartJob<Runner>{runner}, asio::use_awaitable, std::move(job)));
  }
}

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { pool_.join(); }

  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F& job) {
    return detail::run_job(pool_.get_executor(), job);
  }

  // Waits for the jobs already queued; no new job may be started afterwards.
  void join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

// As BlockingPool::run_blocking, on `executor` instead of a pool: for a job that takes the one thread of an
// io_context for as long as it runs (nothing else of that io_context runs meanwhile).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(const asio::any_io_executor& executor, F& job) {
  return detail::run_job(executor, job);
}

}  // namespace qv::async
