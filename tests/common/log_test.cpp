/*
 * Checks how a log line is formatted, how filter text is parsed, and how a line travels from the
 * logging macros through the writer to a sink. The format and filter cases call their functions
 * directly. The cases that log share a fixture which installs an in-memory sink and a fixed clock,
 * so whole lines can be compared as text. The sink runs on the log's writer, not in the caller, so
 * a case must flush before it looks at what was written. Sink, clock, filter and colour outlive a
 * case, so the fixture puts them back.
 */
#include "common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace qv::log {
namespace {

using std::chrono::system_clock;

system_clock::time_point fixed_time() {
  // 2026-12-21T19:35:41.000042Z
  return system_clock::time_point{std::chrono::microseconds{1'797'881'741'000'042LL}};
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    set_clock(fixed_time);
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to be replaced before the fixture and
    // its vector go away.
    set_sink({});
    set_clock({});
    configure(Filter::defaults(), true);
  }
  // Every line written so far, once the writer has caught up.
  std::vector<std::string> lines() {
    // The flush comes before the lock because the sink takes the same mutex: waiting for the
    // writer with the mutex held would deadlock.
    flush();
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    // Without the flush, a line still on its way would land after the clear and be counted for the
    // next case.
    flush();
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LogFormat, GoldenLinesForEveryLevel) {
  struct Case {
    Level level;
    const char* plain;
  };
  // Level names are right-aligned to five characters, so INFO and WARN have two spaces before them
  // and the targets line up.
  const Case cases[] = {
      {Level::Error, "2026-12-21T19:35:41.000042Z ERROR quorvantelis_daemon: boom\n"},
      {Level::Warn, "2026-12-21T19:35:41.000042Z  WARN quorvantelis_daemon: boom\n"},
      {Level::Info, "2026-12-21T19:35:41.000042Z  INFO quorvantelis_daemon: boom\n"},
      {Level::Debug, "2026-12-21T19:35:41.000042Z DEBUG quorvantelis_daemon: boom\n"},
      {Level::Trace, "2026-12-21T19:35:41.000042Z TRACE quorvantelis_daemon: boom\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(fixed_time(), c.level, "quorvantelis_daemon", "boom", false), c.plain);
  }
}

TEST(LogFormat, ColourWrapsOnlyLevelAndTarget) {
  // The padding space of " INFO" lies inside the colour codes; the time, the colon and the message
  // stay outside them.
  EXPECT_EQ(format_line(fixed_time(), Level::Info, "quorvantelis_client::multipath", "up", true),
            "2026-12-21T19:35:41.000042Z \x1b[32m INFO\x1b[0m \x1b[2mquorvantelis_client::multipath\x1b[0m: up\n");
}

TEST(LogFilter, LevelsPerTarget) {
  struct Case {
    const char* filter;
    const char* target;
    Level expected;
  };
  // An entry covers its target and the modules below it, split at "::", so quorvantelis_client
  // matches quorvantelis_client::multipath but not quorvantelis_clientele. A target that no entry
  // covers gets the bare level, or Off when there is none. Spaces and an empty last entry are
  // ignored.
  const Case cases[] = {
      {"debug", "quorvantelis_daemon", Level::Debug},
      {"TRACE", "anything", Level::Trace},
      {"warn,quorvantelis_client=debug", "quorvantelis_client::multipath", Level::Debug},
      {"warn,quorvantelis_client=debug", "quorvantelis_clientele", Level::Warn},
      {"warn,quorvantelis_client=debug", "quorvantelis_daemon", Level::Warn},
      {"quorvantelis_client=debug,quorvantelis_client::policy=error", "quorvantelis_client::policy", Level::Error},
      {"quorvantelis_client::policy=error,quorvantelis_client=debug", "quorvantelis_client::multipath", Level::Debug},
      {"quorvantelis_daemon=trace", "quorvantelis_desktop", Level::Off},
      {" info , quorvantelis_daemon = off ,", "quorvantelis_daemon", Level::Off},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, RejectsWhatItCannotRead) {
  // One unreadable entry refuses the whole text, even when another, like the info in the last
  // example, could be read.
  for (const char* text : {"loud", "quorvantelis_daemon=loud", "=debug", "info,nonsense"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST_F(LogCapture, DisabledLevelIsNeverFormatted) {
  configure(Filter::defaults(), false);
  int formatted = 0;
  // The counter shows whether the macro evaluated its arguments: the debug call must skip them, so
  // only the info call adds to it.
  auto costly = [&] {
    ++formatted;
    return 1;
  };
  QV_DEBUG("quorvantelis_daemon", "{}", costly());
  QV_INFO("quorvantelis_daemon", "{}", costly());
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"2026-12-21T19:35:41.000042Z  INFO quorvantelis_daemon: 1\n"});
}

TEST_F(LogCapture, AStalledSinkStallsNoCallerAndTheDroppedLinesAreCounted) {
  configure(Filter::defaults(), false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stall;
  std::mutex mutex;
  std::vector<std::string> written;
  bool first = true;
  set_sink([&](std::string_view line) {
    // Only the first line stalls; a second set_value() on the same promise would throw.
    if (std::exchange(first, false)) {
      stall.set_value();
      released.wait();  // a console that stopped reading
    }
    std::lock_guard lock(mutex);
    written.emplace_back(line);
  });
  constexpr int kLines = 5000;
  // The rest come once the writer is stuck in the sink: a writer that had not yet woken would otherwise
  // take a full queue after the first drops, and the last lines could all fit again.
  QV_INFO("quorvantelis_daemon", "line {}", 0);
  stall.get_future().wait();
  for (int i = 1; i < kLines; ++i) {
    QV_INFO("quorvantelis_daemon", "line {}", i);  // would hang here if a caller waited for the sink
  }
  release.set_value();
  // This has to follow the release, since the flush waits for a writer that is itself waiting for
  // the release.
  flush();

  std::lock_guard lock(mutex);
  // The lines that got through keep their order, and each count line stands where its lines were dropped:
  // the writer may take a whole batch before it stalls, so there can be more than one.
  const std::string line_prefix = "2026-12-21T19:35:41.000042Z  INFO quorvantelis_daemon: line ";
  const std::string dropped_prefix = "2026-12-21T19:35:41.000042Z  WARN quorvantelis_common::log: dropped ";
  int next = 0;
  int dropped_lines = 0;
  for (const std::string& line : written) {
    if (line.starts_with(line_prefix)) {
      ASSERT_EQ(line, fmt::format("{}{}\n", line_prefix, next));
      ++next;
    } else {
      ASSERT_TRUE(line.starts_with(dropped_prefix)) << line;
      int count = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + dropped_prefix.size(), "%d", &count), 1) << line;
      ASSERT_EQ(line, fmt::format("{}{} log lines\n", dropped_prefix, count));
      next += count;
      dropped_lines += count;
    }
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GT(dropped_lines, 0);
  EXPECT_TRUE(written.back().starts_with(dropped_prefix));
}

TEST_F(LogCapture, EnvironmentChoosesFilterAndColour) {
  struct Case {
    const char* filter;  // nullptr: unset
    const char* no_colour;
    bool debug_written;
    bool info_written;
    bool coloured;
  };
  // An empty NO_COLOR counts as unset, so the second case stays coloured. A filter that cannot be
  // read turns logging off instead of falling back to the defaults.
  const Case cases[] = {
      {nullptr, nullptr, false, true, true},
      {"debug", "", true, true, true},
      {"debug", "1", true, true, false},
      {"not a level", "1", false, false, false},
  };
  for (const auto& c : cases) {
    clear();
    if (c.filter) {
      test::set_env(kFilterVariable, c.filter);
    } else {
      test::unset_env(kFilterVariable);
    }
    if (c.no_colour) {
      test::set_env("NO_COLOR", c.no_colour);
    } else {
      test::unset_env("NO_COLOR");
    }
    testing::internal::CaptureStderr();
    init_from_env();
    std::string notice = testing::internal::GetCapturedStderr();
    QV_DEBUG("quorvantelis_daemon", "d");
    QV_INFO("quorvantelis_daemon", "i");
    std::size_t expected = (c.debug_written ? 1 : 0) + (c.info_written ? 1 : 0);
    const auto written = lines();
    ASSERT_EQ(written.size(), expected) << (c.filter ? c.filter : "(unset)");
    if (!written.empty()) {
      EXPECT_EQ(written.back().find('\x1b') != std::string::npos, c.coloured);
    }
    // The unreadable filter is the one case without an info line, so that flag also tells when the
    // notice is due.
    EXPECT_EQ(notice.rfind("Ignoring `", 0) == 0, !c.info_written);
  }
  test::unset_env(kFilterVariable);
  test::unset_env("NO_COLOR");
}

}  // namespace
}  // namespace qv::log
