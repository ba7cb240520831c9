#pragma once
// A one-shot event that any number of coroutines can await: once set it stays set and every present and
// later waiter completes. Setting is thread-safe; a wait is cancellable (it then throws operation_aborted)
// and resumes on the waiter's own executor.

#include <memory>
#include <optional>
#include <system_error>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/wait_list.hpp"

namespace qv::async::detail {

class Event {
 public:
  explicit Event(const asio::any_io_executor& executor) : waiters_(std::make_shared<WaitList<>>(executor)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() {
    waiters_->with_lock([&] {
      set_ = true;
      waiters_->complete_all_locked();
    });
  }

  bool is_set() const {
    return waiters_->with_lock([&] { return set_; });
  }

  asio::awaitable<void> wait() {
    co_await waiters_->async_wait(asio::use_awaitable, [this]() -> std::optional<std::tuple<>> {
      return set_ ? std::optional<std::tuple<>>(std::tuple<>{}) : std::nullopt;
    });
  }

 private:
  std::shared_ptr<WaitList<>> waiters_;
  bool set_ = false;  // under the wait list's lock
};

}  // namespace qv::async::detail
