#pragma once
// Periodic timer for loops that run every `period`: the first tick completes at once, later ticks on a
// schedule of start + n * period.
//   Burst: ticks missed while the loop was busy are delivered at once, one after another, until the
//          timer has caught up with its schedule (fixed rate; the keepalive loop needs this).
//   Delay: after a late tick the schedule restarts from that tick, so the next one is a full period later.
// tick() is cancellable like any timer wait.

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

enum class MissedTicks { Burst, Delay };

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTimer(const asio::any_io_executor& executor, Clock::duration period, MissedTicks missed = MissedTicks::Burst)
      : timer_(executor), period_(period), missed_(missed) {}

  asio::awaitable<void> tick() {
    const auto now = Clock::now();
    if (!started_) {
      started_ = true;
      next_ = now + period_;
      co_return;
    }
    if (next_ > now) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(asio::use_awaitable);
      next_ += period_;
      co_return;
    }
    next_ = missed_ == MissedTicks::Burst ? next_ + period_ : now + period_;
  }

  Clock::duration period() const noexcept { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  MissedTicks missed_;
  bool started_ = false;
  Clock::time_point next_{};
};

}  // namespace qv::async
