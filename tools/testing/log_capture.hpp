#pragma once
// A capture of the program's log lines for tests.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace qv::testing {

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

}  // namespace qv::testing
