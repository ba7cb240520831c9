#pragma once
// Asynchronous mutex around a value: `auto guard = co_await mutex.lock();` suspends the task (not the
// thread) until the lock is free, in FIFO order, and `guard->...` reaches the value. The guard releases
// the lock when it goes, also when the task holding it is aborted.
//
// The lock travels as a token inside the completion that grants it, so a waiter whose resumption is
// dropped (an aborted task) frees the lock when the token goes, and a cancelled waiter takes none.
// The mutex must outlive its guards.

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/wait_list.hpp"

namespace qv::async {

namespace detail {

class LockState;

// Ownership of the lock; destroying a live token frees the lock.
class LockToken {
 public:
  LockToken() = default;
  explicit LockToken(std::weak_ptr<LockState> home) : home_(std::move(home)) {}
  LockToken(LockToken&& other) noexcept : home_(std::exchange(other.home_, {})) {}
  LockToken& operator=(LockToken&& other) noexcept {
    if (this != &other) {
      release();
      home_ = std::exchange(other.home_, {});
    }
    return *this;
  }
  LockToken(const LockToken&) = delete;
  LockToken& operator=(const LockToken&) = delete;
  ~LockToken() { release(); }

  bool owns() const noexcept { return !home_.expired(); }

 private:
  inline void release() noexcept;

  std::weak_ptr<LockState> home_;
};

class LockState : public std::enable_shared_from_this<LockState> {
 public:
  explicit LockState(const asio::any_io_executor& executor)
      : waiters_(std::make_shared<WaitList<LockToken>>(executor)) {}

  asio::awaitable<LockToken> take() {
    const auto keep_alive = shared_from_this();
    // The lambda captures only `this`: g++ 12 destroys a by-value capture of a lambda temporary twice
    // when the lambda is created inside a co_await expression.
    co_return co_await waiters_->async_wait(asio::use_awaitable,
                                            [this]() -> std::optional<std::tuple<LockToken>> { return grab_locked(); });
  }

  std::optional<LockToken> try_take() {
    return waiters_->with_lock([&]() -> std::optional<LockToken> {
      if (auto token = grab_locked()) {
        return std::get<0>(std::move(*token));
      }
      return std::nullopt;
    });
  }

  // The lock passes straight to the oldest waiter, or becomes free.
  void give_back() {
    waiters_->with_lock([&] {
      if (waiters_->has_waiters_locked()) {
        waiters_->complete_one_locked(LockToken(weak_from_this()));
      } else {
        locked_ = false;
      }
    });
  }

 private:
  std::optional<std::tuple<LockToken>> grab_locked() {
    if (locked_) {
      return std::nullopt;
    }
    locked_ = true;
    return std::tuple<LockToken>(LockToken(weak_from_this()));
  }

  std::shared_ptr<WaitList<LockToken>> waiters_;
  bool locked_ = false;  // under the wait list's lock
};

inline void LockToken::release() noexcept {
  // While the mutex itself is being destroyed the weak pointer no longer locks and the token just goes.
  if (auto home = std::exchange(home_, {}).lock()) {
    home->give_back();
  }
}

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;  // holds no lock; asio default-constructs results it may not deliver
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncMutex;
    Guard(detail::LockToken token, T* value) : token_(std::move(token)), value_(value) {}

    detail::LockToken token_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutex(const asio::any_io_executor& executor, Args&&... args)
      : value_(std::forward<Args>(args)...), state_(std::make_shared<detail::LockState>(executor)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Cancellable: a cancelled waiter throws operation_aborted and takes no lock.
  asio::awaitable<Guard> lock() {
    detail::LockToken token = co_await state_->take();
    co_return Guard(std::move(token), &value_);
  }

  std::optional<Guard> try_lock() {
    auto token = state_->try_take();
    if (!token) {
      return std::nullopt;
    }
    return Guard(std::move(*token), &value_);
  }

 private:
  T value_;
  std::shared_ptr<detail::LockState> state_;
};

}  // namespace qv::async
