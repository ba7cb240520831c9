#pragma once
// Select and join of awaitables.
//
// Select a deadline against an operation: `until(op, deadline)` / `with_timeout(op, timeout)` run `op`
// against a timer and give its result, or nothing when the time ran out first; the loser is cancelled and
// awaited, so nothing of it runs afterwards. An error of `op` before the deadline is rethrown. When `op`
// completes at the very moment the deadline passes, either may win; a result that loses is discarded, so
// use it where losing one result at the deadline is harmless (a handshake reply, a channel message that
// only matters before the deadline).
//
// Join of two awaitables: asio's awaitable operators, `co_await (a() && b())`, after
// `using namespace asio::experimental::awaitable_operators;` (done here for qv::async). `&&` cancels the other
// branch as soon as one throws, so branches that must both run to completion (two sends) return their
// error as a value instead of throwing:
//   auto [error_a, error_b] = co_await (send_on(route_a) && send_on(route_b));  // std::tuple of both
// (`||` of two awaitables waits for the first *success*; prefer until() for deadlines.)
// asio cancels a losing branch from the thread on which the other one completed, so `&&` and `||` need a
// serialized coroutine: a Task, a strand or a single-threaded io_context. until() serializes itself.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/serialized.hpp"

namespace qv::async {

using namespace asio::experimental::awaitable_operators;

template <class T>
using Selected = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

// The completion of the operation or of the timer cancels the other one from the thread it completed on,
// while the first to finish may already resume the caller and destroy both. So the race and everything
// that completes in it must run serialized (async::is_serialized): this is until() on such an executor.
template <class T>
asio::awaitable<Selected<T>> race_deadline(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
                                              timer.async_wait(asio::experimental::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, failure, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) {
      co_return false;
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return true;
  } else {
    auto [order, failure, result, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) {
      co_return std::nullopt;
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return std::optional<T>(std::move(result));
  }
}

}  // namespace detail

// `op`'s result when it completes before `deadline`; nothing (false for void) otherwise.
template <class T>
asio::awaitable<Selected<T>> until(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  if (is_serialized(executor)) {
    co_return co_await detail::race_deadline(std::move(op), deadline);
  }
  co_return co_await asio::co_spawn(make_serialized(executor), detail::race_deadline(std::move(op), deadline),
                                    asio::use_awaitable);
}

template <class T>
asio::awaitable<Selected<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  return until(std::move(op), std::chrono::steady_clock::now() + timeout);
}

}  // namespace qv::async
