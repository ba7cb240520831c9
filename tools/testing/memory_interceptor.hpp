#pragma once
// An in-memory Interceptor for tests: the test queues "caught" datagrams (or read failures) for the
// reader, and every injected reply is recorded. After shutdown() a read still returns what is queued and
// then fails at once, as the adapter-backed interceptor does; injections keep working.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "client/interceptor.hpp"

namespace qv::client {

class MemoryInterceptor final : public Interceptor {
 public:
  struct Injected {
    std::vector<std::uint8_t> payload;
    asio::ip::udp::endpoint from;
    std::thread::id thread;  // the one that injected it
  };

  inline static const char* const SHUT_DOWN_TEXT = "Memory interceptor shut down";

  // Test side.
  void push_caught(std::span<const std::uint8_t> payload, const asio::ip::udp::endpoint& remote);
  void push_read_error(InterceptorError error);
  // Waits until at least `count` replies have been injected; false when `timeout` passed first.
  bool wait_for_injected(std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<Injected> injected() const;
  std::size_t injected_count() const;
  bool is_shut_down() const;

  // Interceptor.
  qv::Result<InterceptedDatagram, InterceptorError> recv_intercepted(std::span<std::uint8_t> buffer) override;
  qv::Result<void, InterceptorError> inject_reply(std::span<const std::uint8_t> payload,
                                                  const asio::ip::udp::endpoint& from) override;
  void shutdown() override;

 private:
  struct Caught {
    std::vector<std::uint8_t> payload;
    asio::ip::udp::endpoint remote;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::variant<Caught, InterceptorError>> caught_;
  std::vector<Injected> injected_;
  bool shut_down_ = false;
};

}  // namespace qv::client
