#pragma once
// One-shot stop signal: the sender stops the receivers by firing it or by being dropped, whichever comes
// first, so a holder that goes away can never leave a task running unstoppably. Receivers are copyable;
// each can test the signal without waiting or await it (cancellable, e.g. inside `||`).

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/event.hpp"

namespace qv::async {

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::Event> event) : event_(std::move(event)) {}

  bool stopped() const noexcept { return event_->is_set(); }
  // Completes once the sender fired or was dropped; at once when that already happened.
  asio::awaitable<void> wait() const { return wait_on(event_); }

 private:
  static asio::awaitable<void> wait_on(std::shared_ptr<detail::Event> event) { co_await event->wait(); }

  std::shared_ptr<detail::Event> event_;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::Event> event) : event_(std::move(event)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      fire();
      event_ = std::move(other.event_);
    }
    return *this;
  }
  ~StopSender() { fire(); }

  // Idempotent; a moved-from sender does nothing.
  void fire() {
    if (event_) {
      event_->set();
    }
  }

 private:
  std::shared_ptr<detail::Event> event_;
};

struct StopSignal {
  StopSender sender;
  StopReceiver receiver;
};

inline StopSignal make_stop_signal(const asio::any_io_executor& executor) {
  auto event = std::make_shared<detail::Event>(executor);
  return StopSignal{StopSender(event), StopReceiver(event)};
}

}  // namespace qv::async
