/*
 * Checks the latency figures and the loop that feeds them. Pure arithmetic is tested directly; the
 * loop runs on the runtime's threads with fake jobs, a manual clock and a sleeper that holds it at
 * the pause after each cycle. A test queues ping results, lets a known number of cycles run and
 * reads the metrics while the loop is paused, so results depend on cycle counts and not on real
 * time. Results must be queued before the cycle that is to consume them.
 */
#include "desktop/latency_metrics.hpp"

#include <cmath>
#include <deque>

#include <gtest/gtest.h>

#include "fake_probe_jobs.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using test::FakeProbeJobs;
using test::FakeSleeper;

TEST(LatencyMetrics, NewStoreAndTunnelRoundTrips) {
  auto metrics = LatencyMetrics::create();
  EXPECT_EQ(metrics->optimized_ping() + metrics->original_ping() + metrics->local_rtt_ms() +
                metrics->provider_rtt_ms() + metrics->ix_ptt_rtt_ms() + metrics->jitter_ms() +
                metrics->packet_loss_pct(),
            0u);
  EXPECT_EQ(metrics->local_gw_ip(), std::nullopt);
  EXPECT_EQ(metrics->provider_ip(), std::nullopt);
  EXPECT_TRUE(metrics->histories().first.empty() && metrics->histories().second.empty());

  // A positive time below half a millisecond is stored as 1, since 0 stands for no value yet.
  metrics->record_tunnel_rtt(0.4);
  EXPECT_EQ(metrics->optimized_ping(), 1u);
  for (const double ignored : {0.0, -3.0, std::nan("")}) {
    metrics->record_tunnel_rtt(ignored);
  }
  EXPECT_EQ(metrics->optimized_ping(), 1u);
  auto fresh = LatencyMetrics::create();
  // 12.5 rounds up to 13, and a first sample is taken whole.
  fresh->record_tunnel_rtt(12.5);
  EXPECT_EQ(fresh->optimized_ping(), 13u);
  fresh->record_tunnel_rtt(1e300);  // saturates, and the smoothing does not wrap
  EXPECT_EQ(fresh->optimized_ping(), static_cast<std::uint32_t>((3ull * UINT32_MAX + 7ull * 13) / 10));
}

TEST(LatencyMetrics, Smoothing) {
  // The new value is (3 * sample + 7 * cell) / 10, rounded down: 40 and 50 give (150 + 280) / 10 =
  // 43. An empty cell takes the sample as it is, and a sample of 0 leaves the cell alone. The last
  // two rows need sums wider than 32 bits.
  const std::array<std::array<std::uint32_t, 3>, 6> cases = {{
      {0, 40, 40},
      {40, 50, 43},
      {10, 1, 7},
      {40, 0, 40},
      {UINT32_MAX, UINT32_MAX, UINT32_MAX},
      {1, UINT32_MAX, 1288490189},
  }};
  for (const auto& [cell, sample, expected] : cases) {
    EXPECT_EQ(smoothed(cell, sample), expected) << cell << " " << sample;
  }
}

class ProbeLoopTest : public ::testing::Test {
 protected:
  ProbeLoopTest() {
    // Picks a queue by the kind of job. An exhausted queue yields 0, a ping without an answer,
    // while a queued nullopt stands for a job that itself failed.
    jobs->ping = [this](const test::ProbeCall& call) -> std::optional<std::uint32_t> {
      // The loop takes values on a runtime thread while the test may be adding more.
      std::lock_guard lock(mutex);
      auto& queue = call.job == "reference" ? reference : call.job == "http" ? gateway_pings : host_pings;
      if (queue.empty()) {
        return 0;
      }
      auto value = queue.front();
      queue.pop_front();
      return value;
    };
  }

  // Returns once the first cycle is done and the loop sits in its first pause, so a test's total
  // is one cycle more than it asks of cycles().
  void start() {
    metrics->start_probing("127.0.0.1");
    ASSERT_TRUE(tools::wait_until([&] { return sleeper->sleeps() == 1; }));
  }
  // Runs `n` more cycles.
  void cycles(int n) {
    // The target is fixed before the permits are given; reading the count afterwards could include
    // cycles already running.
    const int target = sleeper->sleeps() + n;
    sleeper->allow(n);
    ASSERT_TRUE(tools::wait_until([&] { return sleeper->sleeps() == target; }));
  }
  void queue(std::deque<std::optional<std::uint32_t>>& to, std::initializer_list<std::optional<std::uint32_t>> values) {
    std::lock_guard lock(mutex);
    to.insert(to.end(), values.begin(), values.end());
  }

  tools::Runtime runtime;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
  std::shared_ptr<FakeProbeJobs> jobs = std::make_shared<FakeProbeJobs>();
  std::mutex mutex;
  std::deque<std::optional<std::uint32_t>> reference, gateway_pings, host_pings;
  // Has to stay below the members it is built from, because they are initialised in declaration
  // order.
  std::shared_ptr<LatencyMetrics> metrics =
      LatencyMetrics::create(ProbeLoopContext{runtime.executor(), jobs, clock, sleeper});
};

TEST_F(ProbeLoopTest, GatewayLookupAtTheFirstCycleThenAfterMoreThan600Seconds) {
  // Each pause moves the clock by what advance_by() was set to before that pause.
  sleeper->advance_by(600s);
  start();  // lookup finds nothing: the fallback is pinged and nothing is stored
  EXPECT_EQ(jobs->count("gateway"), 1u);
  EXPECT_EQ(jobs->calls()[1].host, "192.168.1.1");
  EXPECT_EQ(metrics->local_gw_ip(), std::nullopt);
  sleeper->advance_by(1ms);
  cycles(1);  // exactly 600.000 s after the lookup: not due
  EXPECT_EQ(jobs->count("gateway"), 1u);
  jobs->gateway = [] { return std::optional<std::optional<std::string>>(std::string("127.0.0.2")); };
  // The pause being waited out still carries the 1 ms set earlier, so the next cycle comes at
  // 600.001 s. The 601 s apply to the pause after it and make the failing lookup below due.
  sleeper->advance_by(601s);
  cycles(1);  // 600.001 s: due
  EXPECT_EQ(jobs->count("gateway"), 2u);
  EXPECT_EQ(metrics->local_gw_ip(), "127.0.0.2");
  // The length the loop asked for, which is independent of how far the fake sleeper moves the
  // clock.
  EXPECT_EQ(sleeper->durations().back(), 1500ms);

  // A failed lookup (the job itself) keeps the address, which is pinged, and waits another 600 s.
  jobs->gateway = [] { return std::optional<std::optional<std::string>>(); };
  sleeper->advance_by(1s);
  cycles(1);
  EXPECT_EQ(jobs->count("gateway"), 3u);
  EXPECT_EQ(metrics->local_gw_ip(), "127.0.0.2");
  const auto calls = jobs->calls();
  // A cycle ends with three pings, the gateway's first and the probe host's last.
  EXPECT_EQ(calls[calls.size() - 3].host, "127.0.0.2");
  EXPECT_EQ(calls.back().host, "127.0.0.1");  // the probe host
  cycles(1);
  EXPECT_EQ(jobs->count("gateway"), 3u);
}

TEST_F(ProbeLoopTest, SmoothingJitterAndLoss) {
  queue(reference, {std::nullopt});  // the very first reference ping fails (the job itself)
  queue(gateway_pings, {40, 50, 1});
  queue(host_pings, {10});
  start();
  EXPECT_EQ(metrics->packet_loss_pct(), 100u);
  EXPECT_EQ(metrics->local_rtt_ms(), 40u);
  EXPECT_EQ(metrics->optimized_ping(), 10u);
  queue(reference, {40, 48, 48});
  cycles(3);
  // 40 is taken whole, then (144 + 280) / 10 = 42 and (144 + 294) / 10 = 43; each step rounds down
  // before the next.
  EXPECT_EQ(metrics->ix_ptt_rtt_ms(), (3 * 48 + 7 * ((3 * 48 + 7 * 40) / 10)) / 10);
  EXPECT_EQ(metrics->original_ping(), metrics->ix_ptt_rtt_ms());
  EXPECT_EQ(metrics->jitter_ms(), 6u);      // 8, then (0 + 24) >> 2
  EXPECT_EQ(metrics->local_rtt_ms(), 30u);  // 40, 43, then (3 + 301) / 10
  // One failure among four outcomes; a job that failed counts as a lost ping.
  EXPECT_EQ(metrics->packet_loss_pct(), 25u);
}

TEST_F(ProbeLoopTest, JitterThatReachesZeroTakesTheNextChangeWhole) {
  // A stored jitter of 0 is treated like no jitter yet, so the final step of 4 is not smoothed
  // down to (4 + 0) >> 2 = 1.
  queue(reference, {10, 11, 11, 11, 15});
  start();
  cycles(4);
  // 10 -> 11: 1; 11 -> 11: (0 + 3) >> 2 = 0; again 0; 11 -> 15 taken unchanged.
  EXPECT_EQ(metrics->jitter_ms(), 4u);
}

TEST_F(ProbeLoopTest, SaturatedReferencePingsDoNotWrapTheJitter) {
  queue(reference, {UINT32_MAX, 1, UINT32_MAX});
  start();
  cycles(2);
  // d = 2^32 - 2 twice: (d + 3 d) >> 2 = d, which 32-bit arithmetic would have wrapped.
  EXPECT_EQ(metrics->jitter_ms(), UINT32_MAX - 1);
}

TEST_F(ProbeLoopTest, LossWindowHistoriesAndFailedCycles) {
  for (int i = 0; i < 19; ++i) {
    queue(reference, {20});
  }
  queue(reference, {0, 0});
  queue(gateway_pings, {30});
  for (std::uint32_t i = 1; i <= 21; ++i) {
    queue(host_pings, {i});
  }
  start();
  cycles(19);  // 19 answered, then 1 failed
  EXPECT_EQ(metrics->packet_loss_pct(), 5u);
  const auto before = std::array{metrics->ix_ptt_rtt_ms(), metrics->jitter_ms(), metrics->local_rtt_ms()};
  cycles(1);  // the 21st: nothing but the probe host answers; the oldest outcome leaves the window
  // The window holds 20 outcomes, now 18 answered and 2 failed, which is 10 %; keeping all 21
  // would give 9.
  EXPECT_EQ(metrics->packet_loss_pct(), 10u);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ((std::array{metrics->ix_ptt_rtt_ms(), metrics->jitter_ms(), metrics->local_rtt_ms()}), before);
  const auto [baseline, optimized] = metrics->histories();
  ASSERT_EQ(baseline.size(), 20u);
  ASSERT_EQ(optimized.size(), 20u);
  EXPECT_EQ(baseline.front(), 20u);  // the first sample (max(30, 20)) has been pushed out
  EXPECT_EQ(baseline.back(), 0u);    // both failed
  EXPECT_EQ(optimized.front(), 2u);
  // The history keeps raw pings; a smoothed value would still lag behind 21.
  EXPECT_EQ(optimized.back(), 21u);

  metrics->start_probing("127.0.0.1");  // a second start starts nothing
  cycles(2);
  // 21 cycles before and 2 now; a second loop would have added reference pings of its own.
  EXPECT_EQ(jobs->count("reference"), 23u);
}

}  // namespace
}  // namespace qv::desktop
