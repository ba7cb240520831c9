/*
 * Turns heartbeat probes and their replies into round trip, jitter, loss and a down flag for one
 * route. Sending adds a probe to a ring, a reply fills in its round trip and moves the running
 * averages, and a snapshot works out loss from the ring when asked.
 */
#include "client/route_stats.hpp"

#include <cmath>
#include <limits>

namespace qv::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kLostAfter = 1s;
constexpr std::size_t kMinCountedForLoss = 8;
constexpr auto kDownAfter = 800ms;
constexpr auto kDownAfterWhenLossy = 2500ms;
constexpr std::uint32_t kLossyPermille = 50;

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0.0) {
    return 0;
  }
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

void RouteStats::record_probe_sent(std::uint64_t seq, MonoTime sent_at) {
  if (count_ == kMaxProbes) {
    first_ = (first_ + 1) % kMaxProbes;
    --count_;
  }
  probe_at(count_) = ProbeRecord{std::nullopt, seq, sent_at};
  ++count_;
}

void RouteStats::record_probe_reply(std::uint64_t seq, MonoTime now) {
  for (std::size_t i = count_; i-- > 0;) {
    ProbeRecord& record = probe_at(i);
    if (record.seq != seq) {
      continue;
    }
    if (record.rtt) {
      return;
    }
    const auto rtt = std::max(std::chrono::nanoseconds::zero(), now - record.sent_at);
    record.rtt = rtt;
    last_reply_ = now;
    ++replies_;
    const auto x = static_cast<double>(whole_us(rtt));
    if (last_sample_us_) {
      // Each sample closes an eighth of the gap: an average of 800 us and a sample of 1600 us give
      // 900 us. Jitter follows the change between consecutive samples, so it stays 0 until the
      // second reply.
      rtt_avg_us_ += (x - rtt_avg_us_) / 8.0;
      jitter_us_ += (std::abs(x - *last_sample_us_) - jitter_us_) / 8.0;
    } else {
      rtt_avg_us_ = x;
    }
    last_sample_us_ = x;
    return;
  }
}

RouteSnapshot RouteStats::snapshot(MonoTime now) const {
  std::uint64_t counted = 0;
  std::uint64_t lost = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const ProbeRecord& record = probe(i);
    // A probe unanswered for up to a second may still be answered, so it enters neither count.
    if (record.rtt) {
      ++counted;
    } else if (now - record.sent_at > kLostAfter) {
      ++counted;
      ++lost;
    }
  }
  RouteSnapshot result;
  // One lost probe of 20 counted gives 50, which already selects the longer silence limit below.
  result.loss_permille = counted < kMinCountedForLoss ? 0 : static_cast<std::uint32_t>(lost * 1000 / counted);
  result.rtt_us = saturating_u64(rtt_avg_us_);
  result.jitter_us = saturating_u64(jitter_us_);
  result.replies = replies_;
  const auto silent_for = now - last_reply_;
  result.down = silent_for > (result.loss_permille < kLossyPermille ? kDownAfter : kDownAfterWhenLossy);
  return result;
}

}  // namespace qv::client
