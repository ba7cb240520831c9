/*
 * Runs real programs through run_process and checks what comes back: the captured bytes and exit
 * code on success, or a LaunchError that tells a timeout from a failed start. Small shell scripts
 * produce the awkward cases, such as large output, closed output, death by signal and a child that
 * never ends.
 */
#include "platform/process_launcher.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

using std::chrono::milliseconds;
using Args = std::vector<std::string>;

TEST(ProcessLauncher, PassesEachArgumentAsIsWithoutAShell) {
  // printf repeats its format for each argument, so every argument appears in its own brackets. A
  // shell would have expanded $HOME and * and run exit 3.
  const auto result = run_process("printf", Args{"<%s>", "a b", "it's \"$HOME\"", "*", ";exit 3"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->stdout_bytes, "<a b><it's \"$HOME\"><*><;exit 3>");
  EXPECT_EQ(result->exit_code, 0);
}

TEST(ProcessLauncher, ReportsTheExitAndKeepsBytesAsWritten) {
  struct Case {
    const char* script;
    std::string stdout_bytes;
    // Empty when a signal ended the child, as kill -9 does below.
    std::optional<std::int32_t> exit_code;
  };
  const Case cases[] = {
      {"printf '\\377\\000ok'; echo err >&2; exit 3", std::string("\xFF\0ok", 4), 3},
      {"head -c 1000000 /dev/zero", std::string(1'000'000, '\0'), 0},  // far beyond one pipe buffer
      {"read line || { echo eof; exit 4; }", "eof\n", 4},              // standard input is empty
      {"kill -9 $$", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = run_process("sh", Args{"-c", c.script}, {.timeout = milliseconds(20'000)});
    ASSERT_TRUE(result.has_value()) << c.script << ": " << result.error().message();
    EXPECT_EQ(result->stdout_bytes, c.stdout_bytes) << c.script;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.script;
  }
}

TEST(ProcessLauncher, WithoutCaptureTheChildSharesOurStreams) {
  const auto result = run_process("sh", Args{"-c", "exit 5"}, {.capture_stdout = false});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 5);
  EXPECT_EQ(result->stdout_bytes, "");
}

TEST(ProcessLauncher, KillsAChildThatOutlivesTheTimeout) {
  struct Case {
    const char* script;
    bool capture;
  };
  const Case cases[] = {
      {"while :; do echo tick; sleep 0.05; done", true},  // still writing
      {"exec sleep 30", true},                            // silent with its output open
      {"exec >&-; exec sleep 30", true},                  // silent with its output closed
      {"exec sleep 30", false},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        run_process("sh", Args{"-c", c.script}, {.capture_stdout = c.capture, .timeout = milliseconds(300)});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value()) << c.script;
    EXPECT_EQ(result.error().kind, LaunchError::Kind::TimedOut) << c.script;
    EXPECT_EQ(result.error().message(), "program did not finish within 300ms and was killed");
    // The lower bound shows that the child got its full time; the upper one lies far below the 30
    // seconds of sleep.
    EXPECT_GE(elapsed, milliseconds(300)) << c.script;
    EXPECT_LT(elapsed, milliseconds(5'000)) << c.script;
  }
}

TEST(ProcessLauncher, FailsToStartWhatCannotRunAsGiven) {
  const auto missing = run_process("qv-no-such-program", Args{"x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LaunchError::Kind::StartFailed);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // Program arguments end at a zero byte, so this one would arrive as just "a". It is refused
  // instead of being cut short.
  const auto nul = run_process("printf", Args{std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().os_code, EINVAL);
}

}  // namespace
}  // namespace qv::platform
