#pragma once
// Periodic timer for loops that run every `period`: the first tick completes at once, later ticks on a
// schedule of start + n * period.
//   Burst: ticks missed while the loop was busy are delivered at once, one after another, until the
//          timer has caught up with its schedule (fixed rate; the keepalive loop needs this). At most
//          kMaxCatchUp of missed ticks are delivered: after a longer gap (a PC waking from sleep) the
//          older ticks are skipped, so an hour away does not come back as 18,000 heartbeats at once.
//   Delay: after a late tick the schedule restarts from that tick, so the next one is a full period later.
// tick() is cancellable like any timer wait.

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::async {

enum class MissedTicks { Burst, Delay };

// The schedule behind PeriodicTimer, without the waiting, so that it can be driven by any clock.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // Enough for the longest stretch a loop may be busy on purpose (a relay re-check blocks up to 2.5 s).
  static constexpr Clock::duration kMaxCatchUp = std::chrono::seconds(3);

  TickSchedule(Clock::duration period, MissedTicks missed) : period_(period), missed_(missed) {}

  // Takes the next tick for a caller asking at `now`: how long to wait for it (zero: it is due). The
  // schedule moves on as if the tick had fired when it was due.
  Clock::duration take(Clock::time_point now) {
    if (!started_) {
      started_ = true;
      next_ = now + period_;
      return Clock::duration::zero();
    }
    if (next_ > now) {
      const auto wait = next_ - now;
      next_ += period_;
      return wait;
    }
    if (missed_ == MissedTicks::Delay) {
      next_ = now + period_;
      return Clock::duration::zero();
    }
    const auto behind = now - next_;
    if (behind > kMaxCatchUp) {
      next_ += (behind - kMaxCatchUp) / period_ * period_;  // whole periods, so ticks stay on the schedule
    }
    next_ += period_;
    return Clock::duration::zero();
  }

  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::duration period_;
  MissedTicks missed_;
  bool started_ = false;
  Clock::time_point next_{};
};

class PeriodicTimer {
 public:
  using Clock = TickSchedule::Clock;

  PeriodicTimer(const asio::any_io_executor& executor, Clock::duration period, MissedTicks missed = MissedTicks::Burst)
      : timer_(executor), schedule_(period, missed) {}

  // A cancelled tick still counts as taken.
  asio::awaitable<void> tick() {
    const auto wait = schedule_.take(Clock::now());
    if (wait > Clock::duration::zero()) {
      timer_.expires_after(wait);
      co_await timer_.async_wait(asio::use_awaitable);
    }
  }

  Clock::duration period() const noexcept { return schedule_.period(); }

 private:
  asio::steady_timer timer_;
  TickSchedule schedule_;
};

}  // namespace qv::async
