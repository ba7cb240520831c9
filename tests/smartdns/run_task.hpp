#pragma once
// Runs one coroutine to completion on a single-threaded io_context (an implicit strand) and returns its
// result, leaving other work on the context (fake servers) pending for the next call.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>

namespace qv::smartdns::testing {

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <typename T>
T run_task(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(context, store_result(std::move(task), out), [&](std::exception_ptr error) {
    failure = error;
    context.stop();
  });
  context.restart();
  context.run();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace qv::smartdns::testing
