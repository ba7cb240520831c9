/*
 * Feeds hand-made route snapshots to the redundancy policy and checks which route it makes primary
 * and whether it duplicates packets or adds parity. Time is an argument of decide(), so the tests
 * choose each tick and never sleep. The policy remembers its primary, the start of a wait and its
 * deadlines between calls, so the order of calls within a test matters and each case starts from a
 * new policy. Log lines are compared as well, since they mark changes of state.
 */
#include "client/redundancy_policy.hpp"

#include <gtest/gtest.h>

#include "client_test_support.hpp"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

constexpr const char* kTarget = "quorvantelis_client::policy";
const MonoTime t0 = MonoTime{} + 10h;

// The round trip is given in milliseconds and stored in microseconds, while jitter is already in
// microseconds: up(60) holds 60,000. Ten replies count as enough for the adaptive mode; the table
// below uses four for too few.
RouteSnapshot up(std::uint64_t rtt_ms, std::uint32_t loss_permille = 0, std::uint64_t jitter_us = 0,
                 std::uint64_t replies = 10) {
  return RouteSnapshot{rtt_ms * 1000, jitter_us, replies, loss_permille, false};
}

// The figures are those of a perfect route, with zero round trip and loss. The flag alone marks it
// as down, so a policy that looked just at scores would prefer it.
RouteSnapshot down() {
  RouteSnapshot snapshot = up(0);
  snapshot.down = true;
  return snapshot;
}

// Accepted are the all-lower and all-upper spellings. Mixed case, stray spaces, invalid bytes,
// empty text and an unset value fall back to Default instead of failing.
TEST(RedundancyMode, ExactWholeValueMatch) {
  const std::pair<std::optional<std::string_view>, RedundancyMode> cases[] = {
      {"adaptive", RedundancyMode::Adaptive}, {"ADAPTIVE", RedundancyMode::Adaptive},
      {"always", RedundancyMode::Always},     {"ALWAYS", RedundancyMode::Always},
      {"fec", RedundancyMode::Fec},           {"FEC", RedundancyMode::Fec},
      {"Adaptive", RedundancyMode::Default},  {" adaptive", RedundancyMode::Default},
      {"fec ", RedundancyMode::Default},      {"", RedundancyMode::Default},
      {"\xff\xfe", RedundancyMode::Default},  {std::nullopt, RedundancyMode::Default},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(redundancy_mode_from_text(text), mode) << (text ? *text : "unset");
  }
}

// One call has to be enough, because the sustain time that protects a working primary does not
// apply to a dead one.
TEST(RedundancyPolicy, PrimaryDownSwitchesAtOnceInEveryMode) {
  for (RedundancyMode mode :
       {RedundancyMode::Default, RedundancyMode::Adaptive, RedundancyMode::Always, RedundancyMode::Fec}) {
    LogCapture log;
    RedundancyPolicy policy(mode);
    // B scores far worse; a down primary is left all the same.
    const RedundancyDecision decision = policy.decide(t0, down(), up(900, 100));
    EXPECT_EQ(decision.primary, Route::B);
    EXPECT_EQ(policy.current_primary, Route::B);
    EXPECT_EQ(log.count_exact(kTarget, "Route A is down: switching to route B"), 1u);
  }
}

// With no usable route to prefer, the primary stays put and both are tried, even in the modes that
// otherwise send on one route. Parity is off here in Fec mode too.
TEST(RedundancyPolicy, BothDownKeepsPrimaryAndDuplicates) {
  struct Case {
    RedundancyMode mode;
    RedundancyDecision expected;
  };
  const Case cases[] = {
      {RedundancyMode::Default, {Route::A, true, false}},
      {RedundancyMode::Fec, {Route::A, true, false}},
      {RedundancyMode::Adaptive, {Route::A, true, false}},
      {RedundancyMode::Always, {Route::A, true, false}},
  };
  for (const auto& c : cases) {
    RedundancyPolicy policy(c.mode);
    EXPECT_EQ(policy.decide(t0, down(), down()), c.expected);
  }
}

TEST(RedundancyPolicy, ClearlyBetterAlternateMustStayBetterForTheSustainTime) {
  struct Case {
    RedundancyMode mode;
    std::chrono::seconds sustain;
  };
  for (const Case c : {Case{RedundancyMode::Default, 2s}, Case{RedundancyMode::Fec, 3s},
                       Case{RedundancyMode::Adaptive, 3s}, Case{RedundancyMode::Always, 3s}}) {
    LogCapture log;
    RedundancyPolicy policy(c.mode);
    // Score 55,000 against 60,000: 0.95 x 60,000 = 57,000 > 55,000 and the margin 5,000 >= 4,000.
    EXPECT_EQ(policy.decide(t0, up(60), up(55)).primary, Route::A);
    // One millisecond short of the sustain time the old primary still holds; the next call,
    // exactly on it, switches.
    EXPECT_EQ(policy.decide(t0 + c.sustain - 1ms, up(60), up(55)).primary, Route::A);
    EXPECT_EQ(policy.decide(t0 + c.sustain, up(60), up(55)).primary, Route::B);
    EXPECT_EQ(log.count_exact(kTarget, fmt::format("Route B has been clearly better for {}s (score 55.0 ms vs "
                                                   "60.0 ms): switching",
                                                   c.sustain.count())),
              1u);
    // The hold is counted from the switch and not from the start of the wait: in Default mode it
    // ends at t0 + 2 s + 3 s.
    EXPECT_EQ(policy.switch_hold_until, t0 + c.sustain + 3s);
  }
}

TEST(RedundancyPolicy, OneFailingTickRestartsTheWait) {
  RedundancyPolicy policy(RedundancyMode::Default);
  policy.decide(t0, up(60), up(55));
  // Drops the wait begun at t0, so a new one begins at t0 + 2 s. It has run 1.9 s at 3,900 ms and
  // the full 2 s at t0 + 4 s. Had the first wait survived, the next call would already switch.
  policy.decide(t0 + 1s, up(60), up(58));  // margin 2 ms: not clearly better
  EXPECT_EQ(policy.decide(t0 + 2s, up(60), up(55)).primary, Route::A);
  EXPECT_EQ(policy.decide(t0 + 3900ms, up(60), up(55)).primary, Route::A);
  EXPECT_EQ(policy.decide(t0 + 4s, up(60), up(55)).primary, Route::B);
}

TEST(RedundancyPolicy, SmallGainNeverSwitches) {
  RedundancyPolicy policy(RedundancyMode::Default);
  // A hundred ticks of 200 ms cover 19.8 s, far beyond the sustain time, so it is the small margin
  // that prevents the switch.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(policy.decide(t0 + i * 200ms, up(60), up(57)).primary, Route::A);  // margin 3,000 < 4,000
  }
}

TEST(RedundancyPolicy, DecisionTableByMode) {
  // Both routes up and clean, the primary with enough replies, no recent switch or degradation.
  struct Case {
    RedundancyMode mode;
    RouteSnapshot a;
    RouteSnapshot b;
    bool duplicating;
    bool fec;
  };
  // No row has duplication and parity on together. The last row differs from the adaptive one with
  // four replies in its mode alone: Fec mode does not fall back to both routes when replies are
  // few.
  const Case cases[] = {
      {RedundancyMode::Default, up(50), up(50), false, false},
      {RedundancyMode::Fec, up(50), up(50), false, true},
      {RedundancyMode::Always, up(50), up(50), true, false},
      {RedundancyMode::Adaptive, up(50), up(50), false, true},
      // Adaptive with too few replies on the primary: both routes while the alternate is usable.
      {RedundancyMode::Adaptive, up(50, 0, 0, 4), up(50), true, false},
      // ... but not while the alternate is down.
      {RedundancyMode::Adaptive, up(50, 0, 0, 4), down(), false, true},
      // Jitter above 5000 us marks the primary degraded.
      {RedundancyMode::Adaptive, up(50, 0, 5001), up(50), true, false},
      {RedundancyMode::Adaptive, up(50, 0, 5000), up(50), false, true},
      {RedundancyMode::Fec, up(50, 0, 0, 4), up(50), false, true},
  };
  for (const auto& c : cases) {
    RedundancyPolicy policy(c.mode);
    const RedundancyDecision decision = policy.decide(t0, c.a, c.b);
    EXPECT_EQ(decision.primary, Route::A);
    EXPECT_EQ(decision.duplicating, c.duplicating) << static_cast<int>(c.mode);
    EXPECT_EQ(decision.fec, c.fec) << static_cast<int>(c.mode);
  }
}

TEST(RedundancyPolicy, AdaptiveDegradedPrimaryDuplicatesForTenSecondsAfterLossEnds) {
  LogCapture log;
  RedundancyPolicy policy(RedundancyMode::Adaptive);
  MonoTime now = t0;
  // Each tick above the loss threshold moves the deadline on. The last one falls at t0 + 3.8 s,
  // while the loop leaves now at t0 + 4 s, hence the 200 ms taken off below. Route B at 150 ms is
  // too slow to become primary meanwhile.
  for (int i = 0; i < 20; ++i, now += 200ms) {
    const RedundancyDecision decision = policy.decide(now, up(60, 6), up(150));  // 0.6 % loss
    EXPECT_TRUE(decision.duplicating);
    EXPECT_FALSE(decision.fec);
  }
  const MonoTime last_degraded = now - 200ms;
  EXPECT_EQ(policy.degraded_until, last_degraded + 10s);
  for (; now < last_degraded + 10s; now += 200ms) {
    EXPECT_TRUE(policy.decide(now, up(60, 5), up(150)).duplicating);  // 0.5 % is not above the threshold
  }
  // A new policy counts as already duplicating, so nothing has changed yet and no line is due. The
  // tick exactly on the deadline is the first to turn duplication off.
  EXPECT_EQ(log.count("Redundancy"), 0u);
  const RedundancyDecision decision = policy.decide(last_degraded + 10s, up(60, 5), up(150));
  EXPECT_FALSE(decision.duplicating);
  EXPECT_TRUE(decision.fec);
  EXPECT_EQ(log.count_exact(kTarget,
                            "Redundancy off: one route (primary route A: rtt 60.0 ms, jitter 0.0 ms, "
                            "loss 0.5 %)"),
            1u);
}

TEST(RedundancyPolicy, AdaptiveDuplicatesDuringTheHoldAfterASwitch) {
  RedundancyPolicy policy(RedundancyMode::Adaptive);
  policy.decide(t0, up(50), up(50));
  EXPECT_EQ(policy.decide(t0 + 200ms, down(), up(50)), (RedundancyDecision{Route::B, false, true}));
  // The old primary is down, so the alternate is not usable: no duplication despite the hold.
  EXPECT_EQ(policy.decide(t0 + 400ms, up(50), up(50)), (RedundancyDecision{Route::B, true, false}));
  // The switch at t0 + 200 ms set a hold of 3 s, which is over at exactly this tick, so parity
  // takes the place of duplication.
  EXPECT_EQ(policy.decide(t0 + 3200ms, up(50), up(50)), (RedundancyDecision{Route::B, false, true}));
}

TEST(RedundancyPolicy, AlwaysNeverLogsRedundancyChanges) {
  LogCapture log;
  RedundancyPolicy policy(RedundancyMode::Always);
  policy.reset_to_route(Route::B);
  for (int i = 0; i < 30; ++i) {
    // Route A is down on every third tick, starting with the first. It is the alternate here, and
    // Always mode keeps duplicating even then, where Adaptive mode would stop.
    const RedundancyDecision decision = policy.decide(t0 + i * 200ms, i % 3 ? up(50) : down(), up(50));
    EXPECT_TRUE(decision.duplicating);
    EXPECT_FALSE(decision.fec);
  }
  EXPECT_EQ(log.count("Redundancy"), 0u);
}

TEST(RedundancyPolicy, ResetToRouteClearsTimersAndStartsDuplicatingUnlessDefault) {
  for (RedundancyMode mode : {RedundancyMode::Default, RedundancyMode::Adaptive, RedundancyMode::Fec}) {
    RedundancyPolicy policy(mode);
    // Gives the reset something to clear: B is clearly better, so a wait has begun, and 0.9 % loss
    // lies above the 0.5 % at which a primary counts as degraded.
    policy.decide(t0, up(60, 9), up(40));
    policy.reset_to_route(Route::B);
    EXPECT_EQ(policy.current_primary, Route::B);
    EXPECT_FALSE(policy.better_since.has_value());
    EXPECT_FALSE(policy.switch_hold_until.has_value());
    EXPECT_FALSE(policy.degraded_until.has_value());
    EXPECT_EQ(policy.last_decision, (RedundancyDecision{Route::B, mode != RedundancyMode::Default, false}));
  }
}

TEST(RedundancyPolicy, RedundancyLineWhenDuplicationStarts) {
  LogCapture log;
  RedundancyPolicy policy(RedundancyMode::Default);
  policy.decide(t0, up(50), up(50));  // duplicating true -> false
  EXPECT_EQ(log.count_exact(kTarget,
                            "Redundancy off: one route (primary route A: rtt 50.0 ms, jitter 0.0 ms, "
                            "loss 0.0 %)"),
            1u);
  // Both routes down brings duplication back even in Default mode. The primary is still A, and the
  // zeros in the line are the figures of down().
  policy.decide(t0 + 200ms, down(), down());
  EXPECT_EQ(log.count_exact(kTarget,
                            "Redundancy on: sending on both routes (primary route A: rtt 0.0 ms, "
                            "jitter 0.0 ms, loss 0.0 %)"),
            1u);
}

}  // namespace
}  // namespace qv::client
