#pragma once
// Test doubles for the desktop's loops: probe jobs answered from scripts and recorded, and a sleeper that
// moves a manual clock and lets the loop run only as many cycles as the test allows.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "desktop/probe_jobs.hpp"
#include "desktop/sleeper.hpp"
#include "testing/manual_clock.hpp"

namespace qv::desktop::test {

struct ProbeCall {
  std::string job;  // "reference", "http", "https", "gateway", "direct"
  std::string host;
  std::uint16_t port = 0;
  bool routed = false;
};

class FakeProbeJobs final : public ProbeJobs {
 public:
  using Ping = std::function<std::optional<std::uint32_t>(const ProbeCall&)>;

  Ping ping = [](const ProbeCall&) { return std::optional<std::uint32_t>(0); };
  std::function<std::optional<std::optional<std::string>>()> gateway = [] {
    return std::optional<std::optional<std::string>>(std::optional<std::string>());
  };

  asio::awaitable<std::optional<std::uint32_t>> ping_reference() override { co_return answer({"reference", "", 80}); }
  asio::awaitable<std::optional<std::uint32_t>> ping_http(std::string host) override {
    co_return answer({"http", std::move(host), 80});
  }
  asio::awaitable<std::optional<std::uint32_t>> ping_https(std::string host) override {
    co_return answer({"https", std::move(host), 443});
  }
  asio::awaitable<std::optional<std::optional<std::string>>> lookup_gateway() override {
    record({"gateway", "", 0});
    co_return gateway();
  }
  asio::awaitable<std::optional<std::uint32_t>> direct_ping(std::string address, std::uint16_t port,
                                                            bool routed) override {
    co_return answer({"direct", std::move(address), port, routed});
  }

  std::vector<ProbeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(std::string_view job) const {
    std::size_t n = 0;
    for (const auto& call : calls()) {
      n += call.job == job;
    }
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(ProbeCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::optional<std::uint32_t> answer(ProbeCall call) {
    record(call);
    return ping(call);
  }

  mutable std::mutex mutex_;
  std::vector<ProbeCall> calls_;
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(std::shared_ptr<testing::ManualClock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    {
      std::lock_guard lock(mutex_);
      durations_.push_back(duration);
      clock_->advance(advance_by_.value_or(duration));
    }
    sleeps_.fetch_add(1);
    // Held here, off the loop's path, until the test allows another cycle.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (budget_.load() == 0) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
    budget_.fetch_sub(1);
  }

  // Lets the loop go on through `cycles` more pauses.
  void allow(int cycles) { budget_.fetch_add(cycles); }
  int sleeps() const { return sleeps_.load(); }
  // Each pause moves the clock by this instead of its own length.
  void advance_by(std::optional<std::chrono::steady_clock::duration> step) {
    std::lock_guard lock(mutex_);
    advance_by_ = step;
  }
  std::vector<std::chrono::steady_clock::duration> durations() const {
    std::lock_guard lock(mutex_);
    return durations_;
  }

 private:
  std::shared_ptr<testing::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::duration> advance_by_;
  std::vector<std::chrono::steady_clock::duration> durations_;
  std::atomic<int> sleeps_{0};
  std::atomic<int> budget_{0};
};

}  // namespace qv::desktop::test
