#pragma once
// Shared by the client tests: a clock the test moves by hand and a capture of log lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace qv::client::test {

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

// Collects every log line (plain, no colour) at DEBUG and below while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") {
    auto parsed = log::Filter::parse(filter);
    log::configure(parsed ? *parsed : log::Filter::defaults(), false);
    log::set_sink([this](std::string_view line) {
      if (line.ends_with('\n')) {
        line.remove_suffix(1);
      }
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::configure(log::Filter::defaults(), true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
  std::size_t count(std::string_view text) const { return matching(text).size(); }
  // Lines whose whole message, after "target: ", is exactly `message`.
  std::size_t count_exact(std::string_view target, std::string_view message) const {
    const std::string tail = std::string(target) + ": " + std::string(message);
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
      return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
             (line.size() == tail.size() || line[line.size() - tail.size() - 1] == ' ');
    }));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qv::client::test
