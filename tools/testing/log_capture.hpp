#pragma once
// Collects the program's log lines (colour off) for a test, from whichever thread writes them.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "testing/wait_until.hpp"

namespace qv::tools {

class LogCapture {
 public:
  LogCapture() {
    log::configure(log::Filter::defaults(), false);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each from the level on (the time stamp cut off), without the line feed.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      std::string_view rest(line);
      if (const auto space = rest.find(' '); space != std::string_view::npos)
        rest.remove_prefix(space + 1);
      while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.remove_suffix(1);
      out.emplace_back(rest);
    }
    return out;
  }

  bool contains(std::string_view text) const {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }

  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&] { return contains(text); }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qv::tools
