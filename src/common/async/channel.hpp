#pragma once
// Unbounded multi-producer, single-consumer channel.
//
// send() never blocks and never waits: it queues the value, or returns false once the receiver is gone.
// The receiver awaits the next value with recv() (nothing once every sender is gone and the queue is
// empty), takes one without waiting with try_recv(), or discards everything queued with drain().
// Senders are copyable and thread-safe; the receiver is move-only and belongs to one task.
// recv() supports per-operation cancellation (it throws operation_aborted), so it works inside until() and
// ends at once when its task is aborted; a cancelled recv() takes no value out of the channel.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/wait_list.hpp"

namespace qv::async {

namespace detail {

// Queue, counts and the receiver's wait list, all under the wait list's lock.
template <class T>
struct ChannelState {
  explicit ChannelState(const asio::any_io_executor& executor) : waiters(std::make_shared<WaitList<>>(executor)) {}

  template <class F>
  decltype(auto) locked(F&& f) {
    return waiters->with_lock(std::forward<F>(f));
  }
  void wake_locked() { waiters->complete_all_locked(); }

  std::shared_ptr<WaitList<>> waiters;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`; false when the receiver has been dropped (the value is discarded).
  bool send(T value) const {
    return state_->locked([&] {
      if (!state_->receiver_alive) {
        return false;
      }
      state_->queue.push_back(std::move(value));
      state_->wake_locked();
      return true;
    });
  }

  bool is_closed() const {
    return state_->locked([&] { return !state_->receiver_alive; });
  }

 private:
  void attach() {
    state_->locked([&] { ++state_->senders; });
  }
  void detach() {
    if (!state_) {
      return;
    }
    state_->locked([&] {
      if (--state_->senders == 0) {
        state_->wake_locked();  // a waiting receiver learns that nothing more can come
      }
    });
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto value = try_recv()) {
        co_return value;
      }
      // The readiness test runs under the same lock as send(), so no value can slip in unnoticed.
      co_await state_->waiters->async_wait(asio::use_awaitable, [this]() -> std::optional<std::tuple<>> {
        if (!state_->queue.empty() || state_->senders == 0) {
          return std::tuple<>{};
        }
        return std::nullopt;
      });
      // Cancelled after the wake-up but before resuming (a deadline in until() that won the race): the value
      // stays queued for the next receive instead of going with a result that would be discarded.
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
      }
      if (state_->locked([&] { return state_->queue.empty() && state_->senders == 0; })) {
        co_return std::nullopt;
      }
    }
  }

  std::optional<T> try_recv() {
    return state_->locked([&]() -> std::optional<T> {
      if (state_->queue.empty()) {
        return std::nullopt;
      }
      std::optional<T> value(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return value;
    });
  }

  // Discards every queued value without waiting; returns how many there were.
  std::size_t drain() {
    std::deque<T> dropped;  // destroyed outside the lock
    state_->locked([&] { dropped.swap(state_->queue); });
    return dropped.size();
  }

 private:
  void close() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;  // destroyed outside the lock
    state_->locked([&] {
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    });
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qv::async
