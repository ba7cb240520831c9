#pragma once
// Runs tasks side by side and hands their results back in the order in which they finish; the ones still
// running can be aborted once the caller has what it needs. Tasks, results and aborts all happen on one
// strand: the executor of the coroutine that owns the FinishOrder.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace qv::smartdns {

template <typename T>
class FinishOrder {
 public:
  FinishOrder(asio::any_io_executor strand, std::size_t capacity)
      : strand_(strand), state_(std::make_shared<State>(strand, capacity)) {}

  FinishOrder(const FinishOrder&) = delete;
  FinishOrder& operator=(const FinishOrder&) = delete;

  void spawn(asio::awaitable<T> task) {
    const std::size_t index = spawned_++;
    state_->running[index] = true;
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(state_->signals[index].slot(),
                                                [state = state_, index](std::exception_ptr error, T result) {
                                                  state->running[index] = false;
                                                  std::optional<T> outcome;
                                                  if (!error)
                                                    outcome.emplace(std::move(result));
                                                  state->results.try_send(asio::error_code{}, std::move(outcome));
                                                }));
  }

  std::size_t spawned() const { return spawned_; }

  // The next result in finish order; nullopt for a task that ended by an exception.
  asio::awaitable<std::optional<T>> next() {
    auto [error, outcome] = co_await state_->results.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return error ? std::nullopt : std::move(outcome);
  }

  void abort_running() {
    for (std::size_t i = 0; i < spawned_; ++i) {
      if (state_->running[i])
        state_->signals[i].emit(asio::cancellation_type::terminal);
    }
  }

 private:
  // Shared with the completion handlers, which may run after the owner has gone.
  struct State {
    State(asio::any_io_executor strand, std::size_t capacity)
        : results(strand, capacity), signals(capacity), running(capacity, false) {}
    asio::experimental::channel<void(asio::error_code, std::optional<T>)> results;
    std::vector<asio::cancellation_signal> signals;
    std::vector<bool> running;
  };

  asio::any_io_executor strand_;
  std::shared_ptr<State> state_;
  std::size_t spawned_ = 0;
};

}  // namespace qv::smartdns
