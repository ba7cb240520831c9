#pragma once
// Tasks that end with their owner. A dropped Task handle detaches its task, so a coroutine that starts
// helpers and is then aborted would leave them running; a TaskGroup in the coroutine's frame aborts every
// task it started when the frame goes, whether the owner returned, threw or was aborted.
// A group belongs to one coroutine (or one strand): it is not safe to use from two threads at once.

#include <cstddef>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/task.hpp"

namespace qv::async {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { abort_all(); }

  // Starts `body` as a task of its own (spawn) that the group aborts when it goes.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    // Handles of tasks that have ended are let go, so a long-lived group does not grow without bound.
    std::erase_if(tasks_, [](const Task& task) { return task.finished(); });
    tasks_.push_back(async::spawn(executor, std::move(body)));
  }

  void abort_all() const {
    for (const auto& task : tasks_) {
      task.abort();
    }
  }

  // Completes once every task of the group has ended.
  asio::awaitable<void> join_all() const {
    const std::vector<Task> tasks = tasks_;  // the handles stay valid while this waits
    for (const auto& task : tasks) {
      co_await task.join();
    }
  }

 private:
  std::vector<Task> tasks_;
};

}  // namespace qv::async
