#pragma once
// The two time sources of the client. Both are injectable so that tests can step the wall clock and check
// that nothing on the packet path depends on it.

#include <chrono>
#include <cstdint>
#include <memory>

namespace qv {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since the Unix epoch from the precise system time; 0 before 1970.
  virtual std::uint64_t system_now_us() const = 0;
  virtual MonoTime steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t system_now_us() const override;
  MonoTime steady_now() const override;
};

// The process-wide real clock, shared by every client that is not given another one.
std::shared_ptr<const Clock> system_clock();

// Whole microseconds of a duration, the unit of every time the client stores or puts on the wire.
inline std::int64_t whole_us(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

inline std::int64_t steady_us(MonoTime instant) { return whole_us(instant.time_since_epoch()); }

}  // namespace qv
