#pragma once
// One thread waiting for whichever of a few sources has something to read: the daemon's data path waits so
// on the tunnel adapter and both route sockets, so a caught datagram and a relay's reply are each handled
// by the thread that woke, and that thread sleeps only while none of them has anything. Level-triggered: a
// source that still has something after one read shows again at the next wait.
// Linux (epoll on the descriptors). Windows has no such wait over Wintun's ring, which signals an event,
// and sockets whose receives complete on a completion port: there create() says so, and the adapter and
// the sockets keep a thread each.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "common/result.hpp"

namespace qv::platform {

// A descriptor (Linux) as a wait takes it: a socket's native handle or a TunnelAdapter's.
using WaitHandle = std::intptr_t;

class ReadinessWait {
 public:
  static constexpr std::size_t kMaxSources = 8;

  // Waits on `sources` (at most kMaxSources), each identified by its place in the span. Fails with the
  // system's error, or with std::errc::operation_not_supported where the system has no such wait.
  static Result<std::unique_ptr<ReadinessWait>, std::error_code> create(std::span<const WaitHandle> sources);

  virtual ~ReadinessWait() = default;

  // Blocks until at least one source is readable or failed (its next read tells which) and sets
  // `ready[i]` for each source i that showed. A signal that interrupts the wait only ends it early, with
  // none set.
  virtual Result<void, std::error_code> wait(std::span<bool> ready) = 0;
};

}  // namespace qv::platform
