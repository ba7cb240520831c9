#pragma once
// A deadline for each of a long run of I/O operations that costs one clock read per operation: one timer,
// started once, that looks every `tick` whether the deadline set last has passed and, if so, runs an action
// that ends the pending operation (closes its stream). AtDeadline starts and cancels a timer per deadline,
// which costs more than a request/reply exchange on a local pipe; this one is as precise as its tick.
//
//   async::DeadlineWatch watch(executor, DeadlineWatch::tick_for(5s), [&stream] { stream.close(); });
//   watch.expire_after(std::chrono::seconds(5));
//   co_await async_write(stream, ...);       // ended 5 to 6 s from now at the latest
//   watch.clear();                           // nothing due while the next request is handled
//
// The action runs at most once, on `executor`, which must be the serialized executor the operations
// complete on (a task's own, or a strand: async::is_serialized), so it never runs beside the code that
// uses the stream; expire_after() and clear() are called from that executor too. Destroying the watch
// disarms it: the action never runs afterwards, so it may hold references to objects declared before it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace qv::async {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  template <class Action>
  DeadlineWatch(const asio::any_io_executor& executor, Clock::duration tick, Action action)
      : timer_(executor), state_(std::make_shared<State>(tick, std::function<void()>(std::move(action)))) {
    wait(timer_, state_);
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  ~DeadlineWatch() {
    state_->armed = false;
    timer_.cancel();
  }

  // The tick for watching deadlines of `limit` or longer: a quarter of it, a second at most.
  static std::chrono::milliseconds tick_for(std::chrono::milliseconds limit) {
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limit / 4);
  }

  void expire_after(Clock::duration wait) { state_->deadline = Clock::now() + wait; }
  void clear() { state_->deadline = Clock::time_point::max(); }

  // Whether a deadline passed and the action ran.
  bool passed() const { return state_->passed; }

 private:
  struct State {
    State(Clock::duration every, std::function<void()> act) : tick(every), action(std::move(act)) {}

    const Clock::duration tick;
    std::function<void()> action;
    Clock::time_point deadline = Clock::time_point::max();
    bool armed = true;  // the timer is used only while this holds, that is while the watch lives
    bool passed = false;
  };

  static void wait(asio::steady_timer& timer, const std::shared_ptr<State>& state) {
    timer.expires_after(state->tick);
    timer.async_wait([&timer, state](std::error_code error) {
      if (error || !state->armed) {
        return;
      }
      if (Clock::now() < state->deadline) {
        wait(timer, state);
        return;
      }
      state->passed = true;
      state->action();
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::async
