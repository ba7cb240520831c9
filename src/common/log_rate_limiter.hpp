#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/clock.hpp"

namespace qv {

// Lets a log line that a failure repeats on every packet through at most once per interval, so a broken
// route or a peer sending garbage cannot flood the log. Safe to call from several threads.
class LogRateLimiter {
 public:
  explicit LogRateLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(1))
      : interval_us_(whole_us(interval)) {}

  bool allow(MonoTime now) {
    const std::int64_t now_us = steady_us(now);
    std::int64_t next = next_us_.load(std::memory_order_relaxed);
    if (now_us < next) {
      return false;
    }
    return next_us_.compare_exchange_strong(next, now_us + interval_us_, std::memory_order_relaxed);
  }

 private:
  const std::int64_t interval_us_;
  std::atomic<std::int64_t> next_us_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace qv
