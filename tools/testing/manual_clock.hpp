#pragma once
// A clock that moves only when the test says so.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace qv::testing {

// Both clocks start at fixed values and move only when told; `steady` may also follow the real steady
// clock, for tests that run real timers and only want to step the wall clock.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t system_us = 1'700'000'000'000'000ULL, bool follow_real_steady = false)
      : system_us_(static_cast<std::int64_t>(system_us)), follow_real_steady_(follow_real_steady) {}

  std::uint64_t system_now_us() const override {
    const std::int64_t base = system_us_.load();
    const std::int64_t us = follow_real_steady_ ? base + steady_us(std::chrono::steady_clock::now()) - start_us_ : base;
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
  }
  MonoTime steady_now() const override {
    if (follow_real_steady_) {
      return std::chrono::steady_clock::now() + std::chrono::microseconds(steady_shift_us_.load());
    }
    return MonoTime{} + std::chrono::hours(1) + std::chrono::microseconds(steady_shift_us_.load());
  }

  // Moves both clocks, as time passing does.
  void advance(std::chrono::nanoseconds by) {
    system_us_ += whole_us(by);
    steady_shift_us_ += whole_us(by);
  }
  // Steps only the wall clock, as an NTP correction or a user changing the time does.
  void step_system(std::chrono::nanoseconds by) { system_us_ += whole_us(by); }
  void set_system_us(std::int64_t us) { system_us_ = us; }

 private:
  std::atomic<std::int64_t> system_us_;
  std::atomic<std::int64_t> steady_shift_us_{0};
  const bool follow_real_steady_;
  const std::int64_t start_us_ = steady_us(std::chrono::steady_clock::now());
};

}  // namespace qv::testing
