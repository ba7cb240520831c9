#pragma once
// Runs awaitables side by side as tasks of their own and hands their results back in the order in which
// they finish; once the owner has what it needs, the ones still running are aborted, and so are all of
// them when the FinishOrder goes (its owner returned or was aborted), so none outlives the race it was in.
// A FinishOrder belongs to one coroutine; the tasks may run on any thread of the executor's context.

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/async/task_group.hpp"

namespace qv::async {

template <class T>
class FinishOrder {
 public:
  explicit FinishOrder(const asio::any_io_executor& executor)
      : executor_(executor), results_(make_channel<std::optional<T>>(executor)) {}
  FinishOrder(const FinishOrder&) = delete;
  FinishOrder& operator=(const FinishOrder&) = delete;

  void spawn(asio::awaitable<T> task) {
    ++spawned_;
    tasks_.spawn(executor_, deliver(std::move(task), results_.sender));
  }

  std::size_t spawned() const { return spawned_; }

  // The next result in finish order; nothing for a task that ended by an exception. Await it at most
  // spawned() times.
  asio::awaitable<std::optional<T>> next() {
    auto result = co_await results_.receiver.recv();
    co_return result ? std::move(*result) : std::nullopt;
  }

  void abort_running() const { tasks_.abort_all(); }

 private:
  static asio::awaitable<void> deliver(asio::awaitable<T> task, Sender<std::optional<T>> results) {
    try {
      results.send(co_await std::move(task));
    } catch (...) {
      // The owner still counts this task as finished; the exception goes on to the task's own end.
      results.send(std::nullopt);
      throw;
    }
  }

  asio::any_io_executor executor_;
  Channel<std::optional<T>> results_;
  TaskGroup tasks_;
  std::size_t spawned_ = 0;
};

}  // namespace qv::async
