#pragma once
// A deadline for I/O that needs no race: one timer that, when the deadline passes, runs an action that
// ends the pending operation (closes or cancels its socket). Cheaper than until(), which spawns the
// operation and races it in a parallel group, so it suits deadlines that come with every request.
//
//   async::AtDeadline deadline(executor, when, [&socket] { socket.close(); });
//   auto [error, count] = co_await socket.async_read_some(buffer, ...);
//   if (deadline.passed()) ...   // the read ended because of the deadline (or the deadline came after it)
//
// The action runs on `executor`, which must be the serialized executor the operation completes on (a
// task's own, or a strand: async::is_serialized), so it never runs beside the code that uses the socket.
// Destroying the AtDeadline disarms it: an action whose timer had already fired but not run yet is
// dropped, so the action may hold references to the objects that the AtDeadline is declared after.
// An operation started after the action ran is not ended by it: check passed() before starting one.

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace qv::async {

class AtDeadline {
 public:
  template <class Action>
  AtDeadline(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline, Action action)
      : timer_(executor, deadline), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, action = std::move(action)](std::error_code error) mutable {
      if (!error && state->armed) {
        state->passed = true;
        action();
      }
    });
  }
  AtDeadline(const AtDeadline&) = delete;
  AtDeadline& operator=(const AtDeadline&) = delete;
  ~AtDeadline() {
    state_->armed = false;
    timer_.cancel();
  }

  // Whether the deadline passed and the action ran.
  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool armed = true;
    bool passed = false;
  };

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::async
