#pragma once
// Spawned tasks with abort and join.
//
// A task runs on its own strand of the given executor, so its code never runs on two threads at once.
// abort(), callable from any thread and idempotent, guarantees that no statement of the task runs after it
// returns except the one step that may be running on another thread at that instant, which goes on to its
// next co_await and stops there:
//   - every resumption of the task passes through an executor that drops it once the abort flag is set;
//     dropping it destroys the task's coroutine frames (destructors run, task code does not), also when the
//     awaited operation had already completed with a result;
//   - terminal cancellation is emitted on the task's strand, so a pending timer, socket, channel or `||`
//     ends at once and the frames go promptly instead of when the operation would have finished.
// join() completes when the task's frames are gone: after `abort(); co_await task.join();` nothing of the
// task is left running. A blocking job awaited through BlockingPool::run_blocking cannot be interrupted;
// join() then waits until that job has returned.
// Dropping a Task handle detaches the task. Task handles, like asio I/O objects, go before their io_context.
// Tasks are independent: spawning with the executor of a running task (co_await this_coro::executor) starts
// a task of its own on the same io_context, which the first task's abort does not touch. I/O objects that
// outlive the task that made them take base_executor(...) of that executor for the same reason.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "common/async/abortable_executor.hpp"
#include "common/async/event.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/utf8.hpp"

namespace qv::async {

enum class TaskEnd {
  Completed,  // the body returned
  Aborted,    // abort() stopped it (or its io_context was destroyed first)
  Failed,     // the body threw; failure() holds the exception, which was logged at ERROR
};

namespace detail {

struct TaskState {
  explicit TaskState(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), done(executor) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_signal cancel;  // used on the strand only
  Event done;
  TaskEnd end = TaskEnd::Aborted;  // written before `done` is set
  std::exception_ptr failure;
};

// Owned by the task's outermost frame as a parameter, so it is destroyed with the frame whether the task
// ran to its end, was dropped by an abort before or after it started, or its io_context went away.
class TaskFinisher {
 public:
  explicit TaskFinisher(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  TaskFinisher(TaskFinisher&& other) noexcept : state_(std::move(other.state_)) {}
  TaskFinisher(const TaskFinisher&) = delete;
  TaskFinisher& operator=(const TaskFinisher&) = delete;
  TaskFinisher& operator=(TaskFinisher&&) = delete;
  ~TaskFinisher() {
    if (state_) {
      state_->done.set();
    }
  }
  TaskState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<TaskState> state_;
};

// The text of an exception, as valid UTF-8 whatever its what() holds.
inline std::string failure_text(const std::exception_ptr& failure) {
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) { text = decode_utf8_lossy(error.what()); } catch (...) {
    // not a std::exception: nothing more to say about it
  }
  return text;
}

inline asio::awaitable<void> run_task(TaskFinisher finisher, asio::awaitable<void> body) {
  TaskState& state = finisher.state();
  try {
    co_await std::move(body);
    state.end = TaskEnd::Completed;
  } catch (...) {
    if (state.aborted->load(std::memory_order_acquire)) {
      state.end = TaskEnd::Aborted;
    } else {
      state.end = TaskEnd::Failed;
      state.failure = std::current_exception();
      // Logged here, once, so that no task fails unseen whether or not anyone joins it.
      QV_ERROR(kTaskLogTarget, "Task failed: {}", failure_text(state.failure));
    }
  }
}

}  // namespace detail

class Task {
 public:
  Task() = default;  // an empty handle: abort() does nothing, finished() is true

  void abort() const {
    if (!state_ || state_->aborted->exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    // Straight on the strand, past the aborting filter, so the emission itself is never dropped.
    asio::post(state_->strand, [state = state_] {
      if (!state->done.is_set()) {
        state->cancel.emit(asio::cancellation_type::terminal);
      }
    });
  }

  bool finished() const noexcept { return !state_ || state_->done.is_set(); }

  // Completes once the task's frames are gone; the result tells how it ended.
  asio::awaitable<TaskEnd> join() const { return join_state(state_); }

  // The exception of a task that ended Failed; empty otherwise.
  std::exception_ptr failure() const { return state_ && state_->done.is_set() ? state_->failure : nullptr; }

  friend Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body);

 private:
  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  static asio::awaitable<TaskEnd> join_state(std::shared_ptr<detail::TaskState> state) {
    if (!state) {
      co_return TaskEnd::Completed;
    }
    co_await state->done.wait();
    co_return state->end;
  }

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a strand of `executor`. The body is lazy (asio awaitables start when awaited), so it
// may be created before the call: spawn(ex, return_path_loop(client, interceptor)).
inline Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  auto state = std::make_shared<detail::TaskState>(base_executor(executor));
  detail::TaskExecutor task_executor(state->strand, state->aborted);
  // The completion handler keeps the state, and with it the cancellation signal whose storage the task's
  // cancellation state points into, alive until asio is done with the task.
  asio::co_spawn(task_executor, detail::run_task(detail::TaskFinisher(state), std::move(body)),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {}));
  return Task(std::move(state));
}

}  // namespace qv::async
