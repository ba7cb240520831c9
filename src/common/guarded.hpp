#pragma once
// A value that is only reachable under its lock, so no field of the shared client is touched unguarded.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qv {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // Under a shared (read) lock; only for reader-writer locks.
  template <class F>
  decltype(auto) with_shared(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable Mutex mutex_;
  T value_;
};

template <class T>
using SharedGuarded = Guarded<T, std::shared_mutex>;

}  // namespace qv
