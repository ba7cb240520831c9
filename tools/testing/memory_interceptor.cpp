/*
 * Connects a test to the code that reads caught datagrams and injects replies, using two in-memory
 * lists under one mutex. The test's pushes feed recv_intercepted in order, while inject_reply
 * appends to a record the test can wait on or copy. One condition variable serves both directions,
 * which is why every change wakes all waiters: a single notification could reach the wrong kind.
 */
#include "testing/memory_interceptor.hpp"

#include <algorithm>
#include <utility>

namespace qv::client {

void MemoryInterceptor::push_caught(std::span<const std::uint8_t> payload, const asio::ip::udp::endpoint& remote) {
  {
    std::lock_guard lock(mutex_);
    caught_.emplace_back(Caught{{payload.begin(), payload.end()}, remote});
  }
  changed_.notify_all();
}

void MemoryInterceptor::push_read_error(InterceptorError error) {
  {
    std::lock_guard lock(mutex_);
    caught_.emplace_back(std::move(error));
  }
  changed_.notify_all();
}

bool MemoryInterceptor::wait_for_injected(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so replies injected earlier count and a count of 0
  // returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return injected_.size() >= count; });
}

std::vector<MemoryInterceptor::Injected> MemoryInterceptor::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

std::size_t MemoryInterceptor::injected_count() const {
  std::lock_guard lock(mutex_);
  return injected_.size();
}

bool MemoryInterceptor::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

qv::Result<InterceptedDatagram, InterceptorError> MemoryInterceptor::recv_intercepted(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !caught_.empty() || shut_down_; });
  // An empty queue here means shutdown ended the wait; anything still queued is delivered first.
  if (caught_.empty()) {
    return qv::err(InterceptorError{SHUT_DOWN_TEXT});
  }
  auto next = std::move(caught_.front());
  caught_.pop_front();
  lock.unlock();
  if (auto* error = std::get_if<InterceptorError>(&next)) {
    return qv::err(std::move(*error));
  }
  const auto& caught = std::get<Caught>(next);
  // An oversized datagram is cut to the buffer: 1500 bytes read into 1400 return length 1400, and
  // the other 100 are gone because the item has already left the queue.
  const std::size_t length = std::min(caught.payload.size(), buffer.size());
  std::copy_n(caught.payload.begin(), length, buffer.begin());
  return InterceptedDatagram{length, caught.remote};
}

qv::Result<void, InterceptorError> MemoryInterceptor::inject_reply(std::span<const std::uint8_t> payload,
                                                                   const asio::ip::udp::endpoint& from) {
  {
    std::lock_guard lock(mutex_);
    // The payload is copied, so the caller may reuse its buffer once this returns.
    injected_.push_back(Injected{{payload.begin(), payload.end()}, from, std::this_thread::get_id()});
  }
  changed_.notify_all();
  return {};
}

void MemoryInterceptor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

}  // namespace qv::client
