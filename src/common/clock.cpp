/*
 * Reads the wall clock as unsigned microseconds and the monotonic clock unconverted, both through
 * one shared instance.
 */
#include "common/clock.hpp"

namespace qv {

std::uint64_t SystemClock::system_now_us() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t us = whole_us(since_epoch);
  // A negative count would wrap to a huge unsigned value.
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

MonoTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<const Clock> system_clock() {
  static const auto instance = std::make_shared<const SystemClock>();
  return instance;
}

}  // namespace qv
