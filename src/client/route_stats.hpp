#pragma once
// Heartbeat statistics of one route: a ring of the last probes, smoothed round trip and jitter, and the
// loss and down tests that the redundancy policy reads.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/clock.hpp"

namespace qv::client {

struct ProbeRecord {
  std::optional<std::chrono::nanoseconds> rtt;  // none until answered
  std::uint64_t seq = 0;
  MonoTime sent_at{};
};

struct RouteSnapshot {
  std::uint64_t rtt_us = 0;
  std::uint64_t jitter_us = 0;
  std::uint64_t replies = 0;
  std::uint32_t loss_permille = 0;
  bool down = false;
};

class RouteStats {
 public:
  static constexpr std::size_t kMaxProbes = 50;

  explicit RouteStats(MonoTime now) : last_reply_(now) {}

  void record_probe_sent(std::uint64_t seq, MonoTime sent_at);
  // Matches the newest probe with this seq; an unknown or already answered seq changes nothing.
  void record_probe_reply(std::uint64_t seq, MonoTime now);
  RouteSnapshot snapshot(MonoTime now) const;

  double rtt_avg_us() const { return rtt_avg_us_; }
  double jitter_us() const { return jitter_us_; }
  std::uint64_t replies() const { return replies_; }
  std::size_t probe_count() const { return count_; }
  // Oldest first: index 0 is the oldest probe still kept.
  const ProbeRecord& probe(std::size_t index) const { return probes_[(first_ + index) % kMaxProbes]; }

 private:
  ProbeRecord& probe_at(std::size_t index) { return probes_[(first_ + index) % kMaxProbes]; }

  std::optional<double> last_sample_us_;
  // A fixed ring, so recording a probe never allocates.
  std::array<ProbeRecord, kMaxProbes> probes_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  MonoTime last_reply_;
  double rtt_avg_us_ = 0.0;
  double jitter_us_ = 0.0;
  std::uint64_t replies_ = 0;
};

}  // namespace qv::client
