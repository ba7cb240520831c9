#pragma once
// A ProcessList for tests: whatever list the test sets (or a failed snapshot), counting the snapshots.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process_list.hpp"

namespace qv::testing {

class FakeProcessList final : public platform::ProcessList {
 public:
  explicit FakeProcessList(std::vector<platform::ProcessEntry> entries = {}) : entries_(std::move(entries)) {}

  std::optional<std::vector<platform::ProcessEntry>> snapshot() const override {
    snapshots_.fetch_add(1);
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Nothing makes the snapshot fail.
  void set(std::optional<std::vector<platform::ProcessEntry>> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
  int snapshots() const { return snapshots_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<platform::ProcessEntry>> entries_;
  mutable std::atomic<int> snapshots_{0};
};

}  // namespace qv::testing
