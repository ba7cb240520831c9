/*
 * Checks a replay window's verdicts in two ways: with hand-picked sequence numbers at the edges of
 * its rules, and by running it beside a plain set-based model on long random input. A verdict
 * depends on the numbers accepted before it, so the order of calls within a test is part of the
 * case. After the verdicts, tests look at the highest number and at the accepted marks, which are
 * addressed by distance back from the highest.
 */
#include "proto/replay_window.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace qv::proto {
namespace {

constexpr auto Accepted = ReplayVerdict::Accepted;
constexpr auto Duplicate = ReplayVerdict::Duplicate;
constexpr auto TooOld = ReplayVerdict::TooOld;

// Passes zero for both the timestamp and the clock, which switches the time test off and leaves
// the sequence number alone to decide.
ReplayVerdict check(ReplayWindow& window, std::uint64_t seq) { return window.check(seq, 0, 0); }

// One check is enough to place the window, because the first packet is accepted whatever its
// number.
ReplayWindow window_at(std::uint64_t highest) {
  ReplayWindow window;
  EXPECT_EQ(check(window, highest), Accepted);
  return window;
}

TEST(ReplayWindow, FirstPacketIsAcceptedWhateverItsNumber) {
  for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 63}) {
    ReplayWindow window;
    EXPECT_FALSE(window.initialised());
    EXPECT_EQ(check(window, first), Accepted);
    EXPECT_EQ(check(window, first), Duplicate);
    EXPECT_EQ(window.highest(), first);
  }
}

TEST(ReplayWindow, SequenceEdges) {
  struct Step {
    std::uint64_t seq;
    ReplayVerdict verdict;
  };
  struct Case {
    const char* name;
    std::uint64_t start;
    std::vector<Step> steps;
  };
  // The width is 2048. With highest 5000, 2953 + 2048 = 5001 is still inside, but 2952 + 2048 =
  // 5000 is too old. A restart needs a number up to 100, at least 2048 behind, and a highest of
  // 5000 or more. It forgets the old numbers, so after a restart at 100 the number 5000 counts as
  // a jump ahead and is accepted again.
  const Case cases[] = {
      {"last slot of the window", 5000, {{2953, Accepted}, {2953, Duplicate}, {2952, TooOld}}},
      {"restart at 100", 5000, {{100, Accepted}, {100, Duplicate}, {5000, Accepted}}},
      {"101 is no restart", 5000, {{101, TooOld}}},
      {"no restart below 5000", 4999, {{1, TooOld}}},
      {"jump beyond the width clears", 10, {{3000, Accepted}, {10, TooOld}, {2999, Accepted}, {2999, Duplicate}}},
      {"jump to 5000 allows a restart", 10, {{5000, Accepted}, {10, Accepted}, {11, Accepted}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow window = window_at(c.start);
    for (const Step& step : c.steps) {
      EXPECT_EQ(check(window, step.seq), step.verdict) << "seq " << step.seq;
    }
  }
}

TEST(ReplayWindow, ShiftCarriesBitsAcrossWords) {
  // Offset 0 is the highest number, so after the move from 1000 to 1064 the mark for 1000 must sit
  // at offset 64, just past a 64-bit boundary.
  ReplayWindow by_64 = window_at(1000);
  EXPECT_EQ(check(by_64, 1064), Accepted);
  EXPECT_TRUE(by_64.accepted_at(0));
  EXPECT_TRUE(by_64.accepted_at(64));
  EXPECT_FALSE(by_64.accepted_at(1));
  EXPECT_FALSE(by_64.accepted_at(63));

  // The same distance in two moves: 1064, 1063 and 1000 end at offsets 0, 1 and 64, and the loop
  // proves that no stray mark appears elsewhere in the width.
  ReplayWindow by_63_then_1 = window_at(1000);
  EXPECT_EQ(check(by_63_then_1, 1063), Accepted);
  EXPECT_EQ(check(by_63_then_1, 1064), Accepted);
  for (std::size_t i = 0; i < ReplayWindow::WIDTH; ++i) {
    EXPECT_EQ(by_63_then_1.accepted_at(i), i == 0 || i == 1 || i == 64) << i;
  }
}

TEST(ReplayWindow, TimeTestComesFirst) {
  constexpr std::uint64_t now = 100'000'000;
  ReplayWindow window = window_at(10);
  // Both limits are inclusive: an age of 5,000,000 passes and 5,000,001 fails, and likewise
  // 2,000,000 and 2,000,001 ahead of the clock. Number 11 is refused twice and accepted later, so
  // a refusal on time must not mark it.
  EXPECT_EQ(window.check(11, now - 5'000'001, now), TooOld);
  EXPECT_EQ(window.check(11, now + 2'000'001, now), TooOld);
  EXPECT_EQ(window.highest(), 10u);
  // Had 11 moved the window, the accepted 10 would now be at offset 1.
  EXPECT_FALSE(window.accepted_at(1));
  EXPECT_EQ(window.check(11, now - 5'000'000, now), Accepted);
  EXPECT_EQ(window.check(12, now + 2'000'000, now), Accepted);
  // No time test when either side is zero.
  EXPECT_EQ(window.check(13, 0, now), Accepted);
  EXPECT_EQ(window.check(14, 1, 0), Accepted);
  // A stale first packet does not initialise the window.
  ReplayWindow fresh;
  EXPECT_EQ(fresh.check(500, 1, now), TooOld);
  EXPECT_FALSE(fresh.initialised());
}

TEST(ReplayWindow, RejectionsLeaveTheWindowUnchanged) {
  ReplayWindow window = window_at(5000);
  ASSERT_EQ(check(window, 4990), Accepted);
  // The copy is compared after one rejection of each kind: a duplicate, a number behind the width,
  // and a stale timestamp. The last uses 6000, which would move the window if the time test came
  // too late.
  const ReplayWindow before = window;
  EXPECT_EQ(check(window, 4990), Duplicate);
  EXPECT_EQ(check(window, 2000), TooOld);
  EXPECT_EQ(window.check(6000, 1, 10'000'000), TooOld);
  EXPECT_EQ(window.highest(), before.highest());
  for (std::size_t i = 0; i < ReplayWindow::WIDTH; ++i) {
    ASSERT_EQ(window.accepted_at(i), before.accepted_at(i)) << i;
  }
}

TEST(ReplayWindow, VerdictPrintsItsName) {
  EXPECT_EQ(fmt::format("{} {} {}", Accepted, Duplicate, TooOld), "Accepted Duplicate TooOld");
}

// The rules written as plainly as possible: a set of accepted numbers within the width.
class ReferenceWindow {
 public:
  ReplayVerdict check(std::uint64_t seq, std::uint64_t timestamp, std::uint64_t now) {
    if (timestamp != 0 && now != 0) {
      // The comparison comes before each subtraction, since the unsigned difference would
      // otherwise wrap.
      if ((now >= timestamp && now - timestamp > 5'000'000) || (timestamp > now && timestamp - now > 2'000'000)) {
        return TooOld;
      }
    }
    // This must come before the width test, because a restart number is also at least 2048 behind
    // and would be refused there.
    if (!initialised_ || (seq + 2048 <= highest_ && seq <= 100 && highest_ >= 5000)) {
      initialised_ = true;
      highest_ = seq;
      accepted_ = {seq};
      return Accepted;
    }
    // Adding to the number instead of subtracting from the highest avoids a wrap while the highest
    // is below 2048.
    if (seq + 2048 <= highest_)
      return TooOld;
    // The insert tests and marks in one step: its second result is false when the number was
    // already there.
    if (!accepted_.insert(seq).second)
      return Duplicate;
    highest_ = std::max(highest_, seq);
    // Drops what has left the width. With highest 3000, 952 goes and 953 stays. The loop ends
    // before the set is empty, because the highest number is in it.
    while (*accepted_.begin() + 2048 <= highest_)
      accepted_.erase(accepted_.begin());
    return Accepted;
  }
  std::uint64_t highest() const { return highest_; }
  bool accepted(std::uint64_t seq) const { return accepted_.count(seq) != 0; }

 private:
  bool initialised_ = false;
  std::uint64_t highest_ = 0;
  std::set<std::uint64_t> accepted_;
};

TEST(ReplayWindow, AgreesWithAReferenceModelOnLongRandomSequences) {
  // The fixed seed makes a failing run and step repeatable.
  std::mt19937_64 random(20261221);
  for (int run = 0; run < 40; ++run) {
    ReplayWindow window;
    ReferenceWindow reference;
    std::uint64_t next = random() % 3;
    std::uint64_t now = 50'000'000;
    for (int i = 0; i < 20'000; ++i) {
      std::uint64_t seq = next;
      switch (random() % 16) {
        case 0:  // duplicate of something recent
        // Capping the step back at next keeps the number from wrapping below zero.
        case 1: seq = next - std::min<std::uint64_t>(next, random() % 40); break;
        case 2:  // reordered: a little behind or ahead
        case 3: seq = next + random() % 70 - std::min<std::uint64_t>(next, 35); break;
        case 4:  // around the window's edge
          // Goes 2040 to 2055 back, which straddles the width of 2048.
          seq = next - std::min<std::uint64_t>(next, 2040 + random() % 16);
          break;
        case 5:  // jump ahead, sometimes past the width
          if (random() % 8 == 0)
            next += 1 + random() % 6000;
          seq = next;
          break;
        case 6:  // relay restart
          // Draws from 0 to 119, so some restarts lie above the limit of 100 and must be refused.
          if (random() % 64 == 0)
            next = random() % 120;
          seq = next;
          break;
        default: ++next; break;
      }
      next = std::max(next, seq + 1);
      now += random() % 3000;
      std::uint64_t timestamp = now;
      switch (random() % 32) {
        // Lands exactly on the age limit or one past it; the next case does the same for
        // timestamps ahead of the clock.
        case 0: timestamp = now - 5'000'000 - random() % 2; break;
        case 1: timestamp = now + 2'000'000 + random() % 2; break;
        case 2: timestamp = 0; break;
        default: timestamp = now - random() % 4'000'000; break;
      }
      const std::uint64_t checked_now = random() % 64 == 0 ? 0 : now;
      // A check changes state, so both sides must see the same arguments exactly once per step.
      ASSERT_EQ(window.check(seq, timestamp, checked_now), reference.check(seq, timestamp, checked_now))
          << "run " << run << " step " << i << " seq " << seq;
      ASSERT_EQ(window.highest(), reference.highest());
    }
    // The second bound keeps highest minus offset from wrapping when the run ends with a highest
    // below the width.
    for (std::size_t offset = 0; offset < ReplayWindow::WIDTH && offset <= window.highest(); ++offset) {
      ASSERT_EQ(window.accepted_at(offset), reference.accepted(window.highest() - offset)) << offset;
    }
  }
}

}  // namespace
}  // namespace qv::proto
