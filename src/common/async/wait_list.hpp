#pragma once
// The waiting machinery under the toolkit's event, channel and mutex: a FIFO of suspended operations,
// each completed exactly once, either by its owner (with values) or with operation_aborted when the
// operation is cancelled (asio per-operation cancellation: `||`, until(), task abort).
// Completions are posted to each waiter's own executor, never run inside the list's lock, and keep that
// executor's io_context from running out of work while they wait.
// (asio 1.22's buffered channels turn unbuffered after a cancelled receive, so the toolkit keeps its own.)

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "common/async/abortable_executor.hpp"

namespace qv::async::detail {

template <class... Args>
class WaitList : public std::enable_shared_from_this<WaitList<Args...>> {
 public:
  using Values = std::tuple<Args...>;

  // `executor` serves waiters whose handlers have none of their own.
  explicit WaitList(const asio::any_io_executor& executor) : executor_(base_executor(executor)) {}

  // Runs `f` under the list's lock; owners keep their own state under the same lock.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)();
  }

  // Waits for a completion with signature void(std::error_code, Args...). `try_now`, called under the
  // lock, may complete the operation at once by returning the values.
  template <class Token, class TryNow>
  auto async_wait(Token&& token, TryNow try_now) {
    return asio::async_initiate<Token, void(std::error_code, Args...)>(
        [self = this->shared_from_this(), try_now = std::move(try_now)](auto handler) mutable {
          self->start(std::move(handler), try_now);
        },
        token);
  }

  // The following run under the lock (inside with_lock).
  bool has_waiters_locked() const noexcept { return !waiters_.empty(); }

  void complete_one_locked(Args... values) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->complete(std::error_code{}, std::move(values)...);
  }

  void complete_all_locked(const Args&... values) {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
      waiter->complete(std::error_code{}, values...);
    }
  }

 private:
  struct Waiter {
    explicit Waiter(std::uint64_t waiter_id) : id(waiter_id) {}
    virtual ~Waiter() = default;
    virtual void complete(std::error_code error, Args... values) = 0;
    std::uint64_t id;
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    HandlerWaiter(std::uint64_t waiter_id, Handler h, const asio::any_io_executor& fallback)
        : Waiter(waiter_id),
          work(asio::prefer(asio::get_associated_executor(h, fallback), asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}

    void complete(std::error_code error, Args... values) override {
      asio::post(work, [h = std::move(handler), error, tuple = Values(std::move(values)...)]() mutable {
        std::apply([&](auto&&... v) { std::move(h)(error, std::move(v)...); }, std::move(tuple));
      });
    }

    asio::any_io_executor work;
    Handler handler;
  };

  template <class Handler, class TryNow>
  void start(Handler handler, TryNow& try_now) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::optional<Values> values;
    {
      std::lock_guard lock(mutex_);
      values = try_now();
      if (!values) {
        const std::uint64_t id = next_id_++;
        waiters_.push_back(std::make_unique<HandlerWaiter<Handler>>(id, std::move(handler), executor_));
        if (slot.is_connected()) {
          slot.assign([weak = this->weak_from_this(), id](asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) != asio::cancellation_type::none) {
              if (auto self = weak.lock()) {
                self->cancel(id);
              }
            }
          });
        }
        return;
      }
    }
    // Completed after the lock is released and with nothing of this list touched afterwards: the waiter
    // may resume on another thread at once and drop the last owner of this list (a joined task's state).
    HandlerWaiter<Handler> immediate(0, std::move(handler), executor_);  // no allocation on this path
    std::apply([&](auto&&... v) { immediate.complete(std::error_code{}, std::move(v)...); }, std::move(*values));
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->id == id) {
        auto waiter = std::move(*it);
        waiters_.erase(it);
        waiter->complete(asio::error::operation_aborted, Args{}...);
        return;
      }
    }
  }

  std::mutex mutex_;
  asio::any_io_executor executor_;
  std::list<std::unique_ptr<Waiter>> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace qv::async::detail
