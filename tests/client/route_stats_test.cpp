/*
 * Feeds probe sends and replies with chosen times into RouteStats and checks the averages, the
 * loss figure and the down flag that come out. A probe has to be recorded as sent before a reply
 * with the same sequence number can count, and a snapshot judges the record as of the moment
 * passed in. No real clock is read, so the limits can be tested to the millisecond.
 */
#include "client/route_stats.hpp"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

using namespace std::chrono_literals;

const MonoTime t0 = MonoTime{} + 10h;

TEST(RouteStats, SmoothsRoundTripAndJitterOverReplies) {
  RouteStats stats(t0);
  stats.record_probe_sent(1, t0);
  stats.record_probe_reply(1, t0 + 40ms);
  EXPECT_DOUBLE_EQ(stats.rtt_avg_us(), 40'000.0);
  EXPECT_DOUBLE_EQ(stats.jitter_us(), 0.0);

  // The 48 ms sample moves the average by an eighth of its distance: 40,000 + 8,000 / 8 = 41,000
  // us. Jitter takes the same share of the deviation from the old average: 0 + 8,000 / 8 = 1,000
  // us.
  stats.record_probe_sent(2, t0 + 100ms);
  stats.record_probe_reply(2, t0 + 148ms);
  EXPECT_DOUBLE_EQ(stats.rtt_avg_us(), 41'000.0);
  EXPECT_DOUBLE_EQ(stats.jitter_us(), 1'000.0);
  EXPECT_EQ(stats.replies(), 2u);
}

TEST(RouteStats, RepliesForUnknownOrAnsweredProbesChangeNothing) {
  RouteStats stats(t0);
  for (std::uint64_t seq = 1; seq <= 51; ++seq) {
    stats.record_probe_sent(seq, t0);
  }
  ASSERT_EQ(stats.probe_count(), RouteStats::kMaxProbes);
  EXPECT_EQ(stats.probe(0).seq, 2u);  // seq 1 was pushed out of the ring

  stats.record_probe_reply(1, t0 + 5ms);
  EXPECT_EQ(stats.replies(), 0u);

  // The first answer uses up the probe, so the second can neither raise the count nor pull the
  // average towards 9 ms.
  stats.record_probe_reply(7, t0 + 5ms);
  stats.record_probe_reply(7, t0 + 9ms);
  EXPECT_EQ(stats.replies(), 1u);
  EXPECT_DOUBLE_EQ(stats.rtt_avg_us(), 5'000.0);
  EXPECT_EQ(stats.snapshot(t0 + 5ms).rtt_us, 5'000u);
}

TEST(RouteStats, LossNeedsEightCountedProbesAndOneSecondOfSilence) {
  struct Case {
    const char* name;
    int answered;
    int lost;   // sent 2 s before the snapshot, never answered
    int young;  // sent 1 s before the snapshot (exactly the limit: not lost), never answered
    std::uint32_t loss_permille;
  };
  // Below eight counted probes the figure stays 0 whatever was lost. Two lost of eight give 250
  // per mille; with the five young probes counted in, it would be 2 of 13, or 153.
  const Case cases[] = {
      {"seven counted, six lost", 1, 6, 0, 0},
      {"eight counted, two lost", 6, 2, 0, 250},
      {"young probes are left out", 6, 2, 5, 250},
      {"exactly one second is not lost", 8, 0, 10, 0},
      {"all lost", 0, 9, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MonoTime now = t0 + 10s;
    RouteStats stats(t0);
    std::uint64_t seq = 0;
    for (int i = 0; i < c.answered; ++i) {
      stats.record_probe_sent(++seq, now - 3s);
      stats.record_probe_reply(seq, now - 3s + 10ms);
    }
    for (int i = 0; i < c.lost; ++i) {
      stats.record_probe_sent(++seq, now - 2s);
    }
    for (int i = 0; i < c.young; ++i) {
      stats.record_probe_sent(++seq, now - 1s);
    }
    EXPECT_EQ(stats.snapshot(now).loss_permille, c.loss_permille);
  }
}

TEST(RouteStats, DownLimitDependsOnLoss) {
  // Last reply 1 s ago: down when the route is clean (limit 0.8 s), up when it is lossy (limit 2.5 s).
  const MonoTime now = t0 + 20s;
  RouteStats clean(t0);
  clean.record_probe_sent(1, now - 1s - 10ms);
  clean.record_probe_reply(1, now - 1s);
  // The silence is 1,000 ms here and 750 ms in the next check, on either side of the 800 ms limit.
  EXPECT_TRUE(clean.snapshot(now).down);
  EXPECT_FALSE(clean.snapshot(now - 250ms).down);

  RouteStats lossy(t0);
  for (std::uint64_t seq = 1; seq <= 19; ++seq) {
    lossy.record_probe_sent(seq, now - 5s);
    lossy.record_probe_reply(seq, now - 1s);
  }
  lossy.record_probe_sent(20, now - 5s);  // 1 of 20 lost: 50 per mille
  const RouteSnapshot snapshot = lossy.snapshot(now);
  EXPECT_EQ(snapshot.loss_permille, 50u);
  EXPECT_FALSE(snapshot.down);
  EXPECT_TRUE(lossy.snapshot(now + 1600ms).down);
}

TEST(RouteStats, NewStatisticsAreUpUntilSilent) {
  RouteStats stats(t0);
  const RouteSnapshot fresh = stats.snapshot(t0 + 800ms);
  EXPECT_FALSE(fresh.down);
  EXPECT_EQ(fresh.rtt_us, 0u);
  EXPECT_EQ(fresh.replies, 0u);
  // With no reply yet, silence runs from the constructor's time, and the limit itself still counts
  // as up.
  EXPECT_TRUE(stats.snapshot(t0 + 801ms).down);
}

}  // namespace
}  // namespace qv::client
